// A thread of the worker pool: it runs the pool's loop for one worker. A
// plain thread without a Qt event dispatcher, so that starting one takes no
// descriptor (a dispatcher opens a pipe or an eventfd for its wake-ups, and
// a program out of descriptors cannot start a thread that needs one).
// Internal to the listener.
#pragma once

#include <functional>
#include <thread>

namespace httpkit {

class HttpWorkerThread {
 public:
  // Starts the thread, named "HttpWorker".
  explicit HttpWorkerThread(std::function<void()> body);
  // Waits for the thread to end (the pool tells it to first).
  ~HttpWorkerThread();
  HttpWorkerThread(const HttpWorkerThread&) = delete;
  HttpWorkerThread& operator=(const HttpWorkerThread&) = delete;

 private:
  std::thread thread_;
};

}  // namespace httpkit
