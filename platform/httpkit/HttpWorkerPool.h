// The threads that run a listener's request handler: each runs one job at a
// time. minThreads are started at once and kept; more start on demand up to
// maxThreads; cleanup() ends threads that stayed idle for a cleanup
// interval, down to minThreads. A job goes straight to the thread that
// became idle last, woken on a condition of its own: no event loop, no
// queued call, nothing allocated per job. Internal to the listener.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/httpkit/HttpListenerSettings.h"

namespace httpkit {

class HttpWorkerThread;

// What a worker runs: work() on the worker's thread, then, once the thread
// counts as idle again, done() on the same thread.
class HttpJob {
 public:
  virtual void work() = 0;
  virtual void done() = 0;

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
  // Runs `job` on an idle thread, starting one when fewer than maxThreads
  // run. False (nothing run) when maxThreads jobs are in progress.
  bool run(HttpJob* job);
  void cleanup();
  // Ends every thread, waiting for the jobs in progress.
  void stop();

  int threadCount() const;
  int busyCount() const;

 private:
  friend class HttpWorkerThread;
  struct Worker {
    ~Worker();  // waits for the thread before its condition goes
    std::unique_ptr<HttpWorkerThread> thread;
    std::condition_variable wake;
    HttpJob* job = nullptr;
    bool quit = false;
    std::chrono::steady_clock::time_point idleSince;
  };

  Worker* addWorker(HttpJob* job);  // with the lock held
  // The body of a worker's thread.
  void serve(Worker* worker);

  const HttpListenerSettings settings_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;  // the one idle longest first
  int busy_ = 0;
  bool stopped_ = false;
};

}  // namespace httpkit
