/*
 * Splits indexed loops over threads. Run queues a Loop that lives on its own stack, claims indices
 * from it and waits until each has finished; meanwhile helpers in Help and workers in Lend claim
 * indices of the front loop. mutex_ guards the queue, the counters and the flags, and is dropped
 * while an index runs.
 */
#include "stitch/render/PoolHelpers.h"

#include <algorithm>
#include <chrono>

#include "stitch/core/StartThreads.h"

namespace {

// How long a thread without work stays awake for the next loop, and an
// owner for its loop's last indices, before it sleeps: a loop's indices
// take tenths of a millisecond, a wake-up from sleep about as long.
constexpr std::chrono::microseconds kAwake(200);

}  // namespace

PoolHelpers::PoolHelpers(int helpers) {
  StartThreads(helpers_, helpers, [this] { Help(); });
}

PoolHelpers::~PoolHelpers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    closed_ = true;
  }
  wake_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

void PoolHelpers::Enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++entered_;
}

void PoolHelpers::Leave() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --entered_;
  }
  wake_.notify_all();
}

void PoolHelpers::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  wake_.notify_all();
}

void PoolHelpers::WakeHelpers() {
  if (sleeping_ > 0) wake_.notify_all();
}

void PoolHelpers::RunNext(Loop& loop, std::unique_lock<std::mutex>& lock) {
  const int index = loop.next++;
  // The last claim unqueues the loop under the lock, so no thread can find a loop whose owner has
  // already returned.
  if (loop.next == loop.count) {
    queue_.erase(std::find(queue_.begin(), queue_.end(), &loop));
    queued_.store(static_cast<int>(queue_.size()));
  }
  lock.unlock();
  std::exception_ptr error;
  try {
    loop.call(loop.context, index);
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  if (error && !loop.error) loop.error = error;
  // Counted under the lock: an owner that sees the full count while spinning must still take the
  // mutex, so its Loop outlives this last use.
  if (loop.finished.fetch_add(1) + 1 == loop.count) done_.notify_all();
}

bool PoolHelpers::RunOldest(std::unique_lock<std::mutex>& lock) {
  if (queue_.empty()) return false;
  RunNext(*queue_.front(), lock);
  return true;
}

template <typename Done>
void PoolHelpers::AwaitWork(std::unique_lock<std::mutex>& lock, Done done) {
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + kAwake;
  while (queued_.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  lock.lock();
  // Checked again under the lock, as work or a stop may have arrived during the spin. The wait may
  // also end without cause; the callers' loops then test again.
  if (!queue_.empty() || done()) return;
  ++sleeping_;
  wake_.wait(lock);
  --sleeping_;
}

void PoolHelpers::Run(int count, Call call, void* context) {
  Loop loop(count, call, context);
  std::unique_lock<std::mutex> lock(mutex_);
  queue_.push_back(&loop);
  queued_.store(static_cast<int>(queue_.size()));
  // The lock is held from the push to the owner's first claim, so a loop of one index leaves
  // nothing for others.
  if (count > 1) WakeHelpers();
  while (loop.next < loop.count) RunNext(loop, lock);
  if (loop.finished.load() < count) {
    lock.unlock();
    const auto until = std::chrono::steady_clock::now() + kAwake;
    while (loop.finished.load() < count && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    lock.lock();
    done_.wait(lock, [&] { return loop.finished.load() == count; });
  }
  // Thrown only after all indices have finished, since they use context; an error does not cancel
  // the rest.
  if (loop.error) std::rethrow_exception(loop.error);
}

void PoolHelpers::Help() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_)
    if (!RunOldest(lock)) AwaitWork(lock, [&] { return stop_; });
}

void PoolHelpers::Lend() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!closed_ && entered_ > 0)
    if (!RunOldest(lock)) AwaitWork(lock, [&] { return closed_ || entered_ == 0; });
}
