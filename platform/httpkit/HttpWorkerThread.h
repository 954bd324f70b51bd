// A thread of the worker pool: it runs the pool's loop for one worker.
// Internal to the listener.
#pragma once

#include <QThread>

#include <functional>

namespace httpkit {

class HttpWorkerThread : public QThread {
 public:
  explicit HttpWorkerThread(std::function<void()> body) : body_(std::move(body)) {}
  // Waits for the thread to end (the pool tells it to first).
  ~HttpWorkerThread() override;

 protected:
  void run() override { body_(); }

 private:
  const std::function<void()> body_;
};

}  // namespace httpkit
