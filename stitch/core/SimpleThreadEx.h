// Thread base class: a derived class implements Run; the owner starts it with
// CreateThread and stops it with TerminateThread (or by destroying it). Run
// polls stopFlag and sleeps in 1 ms steps when idle; there is no wake-up.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>

class SimpleThreadEx {
public:
  SimpleThreadEx() = default;
  virtual ~SimpleThreadEx();
  SimpleThreadEx(const SimpleThreadEx&) = delete;
  SimpleThreadEx& operator=(const SimpleThreadEx&) = delete;

  // Starts the thread unless one is running (then true, nothing started).
  bool CreateThread();
  // Raises the stop flag and joins; false when there was no thread.
  bool TerminateThread();
  // Clears the thread handle and the stop flag.
  void OnCloseThread();
  // True while a thread is running for this object.
  bool IsRunning() const { return running_.load(); }

  virtual int Run() = 0;

protected:
  static void* SimpleThreadProc(void* object);
  // Set by the owner to ask Run to return.
  std::atomic<bool> stopFlag{false};

private:
  std::mutex handleLock_;
  pthread_t handle_{};
  std::atomic<bool> running_{false};
  bool joinPending_ = false;
};
