#include "stitch/core/SimpleThreadEx.h"

SimpleThreadEx::~SimpleThreadEx() { TerminateThread(); }

bool SimpleThreadEx::CreateThread() {
  std::lock_guard<std::mutex> guard(handleLock_);
  if (running_) return true;
  stopFlag = false;
  // The new thread cannot finish before the handle is stored: its exit path
  // takes handleLock_, which is held here.
  if (pthread_create(&handle_, nullptr, &SimpleThreadEx::SimpleThreadProc, this) != 0) {
    handle_ = pthread_t{};
    return false;
  }
  running_ = true;
  return true;
}

void* SimpleThreadEx::SimpleThreadProc(void* object) {
  auto* self = static_cast<SimpleThreadEx*>(object);
  const long result = self->Run();
  {
    std::lock_guard<std::mutex> guard(self->handleLock_);
    // Nobody will join a thread that ended on its own: release it here.
    if (!self->joinPending_) pthread_detach(pthread_self());
    self->running_ = false;
    self->stopFlag = false;
  }
  return reinterpret_cast<void*>(result);
}

bool SimpleThreadEx::TerminateThread() {
  pthread_t thread;
  {
    std::lock_guard<std::mutex> guard(handleLock_);
    if (!running_) return false;
    stopFlag = true;
    joinPending_ = true;
    thread = handle_;
  }
  pthread_join(thread, nullptr);
  std::lock_guard<std::mutex> guard(handleLock_);
  joinPending_ = false;
  running_ = false;
  handle_ = pthread_t{};
  return true;
}

void SimpleThreadEx::OnCloseThread() {
  std::lock_guard<std::mutex> guard(handleLock_);
  running_ = false;
  stopFlag = false;
}
