#include "apps/peravel/RequestLineWriter.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

namespace {

// The whole text to fd; false when the output is gone (closed, an error).
bool WriteAll(int fd, const std::string& text) {
  const char* at = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::string MissingNote(uint64_t lines) {
  return "(" + std::to_string(lines) + " request lines not written: the output took none)\n";
}

}  // namespace

RequestLineWriter::RequestLineWriter(int fd) : state_(std::make_shared<State>()) {
  thread_ = std::thread(&RequestLineWriter::Run, fd, state_);
}

RequestLineWriter::~RequestLineWriter() {
  {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->stop = true;
    state_->wake.notify_all();
    state_->wake.wait_for(lock, std::chrono::seconds(1), [this] { return state_->ended; });
    if (!state_->ended) {
      // Stuck in a write: the thread owns its share of the state.
      thread_.detach();
      return;
    }
  }
  thread_.join();
}

void RequestLineWriter::Write(const std::string& text) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->queued.size() + text.size() + 1 > kQueueBytes) {
    ++state_->dropped;
    ++state_->missing;
    return;
  }
  const bool wasEmpty = state_->queued.empty();
  // The lines dropped before this one are noted where they are missing.
  if (state_->missing > 0) state_->queued += MissingNote(state_->missing);
  state_->missing = 0;
  state_->queued.append(text).push_back('\n');
  if (wasEmpty && state_->idle) state_->wake.notify_one();
}

uint64_t RequestLineWriter::Dropped() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->dropped;
}

void RequestLineWriter::Run(int fd, std::shared_ptr<State> state) {
  std::string batch;
  bool open = true;
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    state->idle = true;
    state->wake.wait(lock, [&] { return state->stop || !state->queued.empty() || state->missing > 0; });
    state->idle = false;
    if (!state->stop) {
      // The lines of a moment go out in one write: the serving threads
      // meanwhile queue theirs without waking this one.
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(kGatherMs));
      lock.lock();
    }
    // All that was queued has gone out: the lines dropped meanwhile are noted.
    if (state->queued.empty() && state->missing > 0) {
      state->queued = MissingNote(state->missing);
      state->missing = 0;
    }
    if (state->queued.empty()) break;  // stopped with nothing left
    batch.clear();
    batch.swap(state->queued);
    lock.unlock();
    if (open) open = WriteAll(fd, batch);
    lock.lock();
  }
  state->ended = true;
  state->wake.notify_all();
}
