// The connection threads of a listener: each runs an event loop with one
// HttpConnection and serves one client connection at a time. minThreads are
// started at once and kept; more start on demand up to maxThreads; cleanup()
// ends threads that stayed idle for a cleanup interval, down to minThreads.
// Used from the listener's thread; the threads report back under a lock.
// Internal to the listener.
#pragma once

#include <QElapsedTimer>
#include <QMutex>

#include <memory>
#include <vector>

#include "platform/httpkit/HttpListenerSettings.h"

namespace httpkit {

class HttpConnectionThread;
class HttpRequestHandler;

class HttpConnectionPool {
 public:
  HttpConnectionPool(const HttpListenerSettings& settings, HttpRequestHandler* handler);
  ~HttpConnectionPool();
  HttpConnectionPool(const HttpConnectionPool&) = delete;
  HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

  void start();
  // Hands the connection to an idle thread, starting one when fewer than
  // maxThreads run; false (the descriptor untouched) when all are busy.
  bool dispatch(qintptr descriptor);
  void cleanup();
  // Ends every thread, waiting for requests in service.
  void stop();

  int threadCount() const;
  int busyCount() const;

 private:
  struct Worker {
    std::unique_ptr<HttpConnectionThread> thread;
    bool busy = false;
    QElapsedTimer idleSince;
  };

  Worker* addWorker();  // with the lock held
  void markIdle(HttpConnectionThread* thread);

  const HttpListenerSettings settings_;
  HttpRequestHandler* const handler_;
  mutable QMutex mutex_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace httpkit
