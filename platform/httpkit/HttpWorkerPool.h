// The threads that run a listener's request handler: each runs one request
// at a time. minThreads are started at once and kept; more start on demand
// up to maxThreads; cleanup() ends threads that stayed idle for a cleanup
// interval, down to minThreads. The threads report back under a lock.
// Internal to the listener.
#pragma once

#include <QElapsedTimer>
#include <QMutex>

#include <functional>
#include <memory>
#include <vector>

#include "platform/httpkit/HttpListenerSettings.h"

namespace httpkit {

class HttpWorkerThread;

class HttpWorkerPool {
 public:
  explicit HttpWorkerPool(const HttpListenerSettings& settings);
  ~HttpWorkerPool();
  HttpWorkerPool(const HttpWorkerPool&) = delete;
  HttpWorkerPool& operator=(const HttpWorkerPool&) = delete;

  void start();
  // Runs `work` on an idle thread, starting one when fewer than maxThreads
  // run; the thread counts as idle again before it runs `then`. False
  // (nothing run) when all are busy.
  bool run(std::function<void()> work, std::function<void()> then);
  void cleanup();
  // Ends every thread, waiting for the jobs in progress.
  void stop();

  int threadCount() const;
  int busyCount() const;

 private:
  struct Worker {
    std::unique_ptr<HttpWorkerThread> thread;
    bool busy = false;
    QElapsedTimer idleSince;
  };

  Worker* addWorker();  // with the lock held
  void markIdle(HttpWorkerThread* thread);

  const HttpListenerSettings settings_;
  mutable QMutex mutex_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace httpkit
