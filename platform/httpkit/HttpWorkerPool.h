// The threads that run a listener's request handler: each runs one job at a
// time. minThreads are started at once and kept; more start on demand up to
// maxThreads, so that a job never waits behind another that blocks;
// cleanup() ends threads that stayed idle for a cleanup interval, down to
// minThreads. Jobs wait in one queue: a thread that has finished a job
// takes the next one queued before it sleeps, so that under load a job
// often costs no wake-up. Internal to the listener.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/httpkit/HttpListenerSettings.h"

namespace httpkit {

class HttpWorkerThread;

// What a worker runs: work() on the worker's thread, then, once the job no
// longer counts as busy, done() on the same thread. A job still queued when
// the pool stops is not run: cancel() frees what it holds instead.
class HttpJob {
 public:
  virtual void work() = 0;
  virtual void done() = 0;
  virtual void cancel() = 0;

 protected:
  ~HttpJob() = default;
};

class HttpWorkerPool {
 public:
  explicit HttpWorkerPool(const HttpListenerSettings& settings);
  ~HttpWorkerPool();
  HttpWorkerPool(const HttpWorkerPool&) = delete;
  HttpWorkerPool& operator=(const HttpWorkerPool&) = delete;

  void start();
  // Runs `job` on a thread, at once. False (nothing run) when maxThreads
  // jobs are in progress.
  bool run(HttpJob* job);
  void cleanup();
  // Ends every thread, waiting for the jobs in progress; the jobs still
  // queued are cancelled.
  void stop();

  int threadCount() const;
  int busyCount() const;

 private:
  struct Worker {
    ~Worker();  // waits for the thread
    std::unique_ptr<HttpWorkerThread> thread;
    bool quit = false;
    bool asleep = false;  // counted in sleeping_
    std::chrono::steady_clock::time_point idleSince;
  };

  // With the lock held; false when no thread can be started now.
  bool addWorker();
  void serve(Worker* worker);
  // With the lock held: the next job, sleeping until one comes; null when
  // the thread is to end.
  HttpJob* next(Worker* worker, std::unique_lock<std::mutex>& lock);

  const HttpListenerSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::deque<HttpJob*> queue_;
  int busy_ = 0;       // jobs queued or running
  int looking_ = 0;    // threads about to look at the queue (just started, or done with a job)
  int sleeping_ = 0;   // threads asleep
  int woken_ = 0;      // of these, woken and not yet up
  bool stopped_ = false;
};

}  // namespace httpkit
