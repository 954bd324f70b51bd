// A thread whose event loop runs the request handler for one request at a
// time. Internal to the listener.
#pragma once

#include <QSemaphore>
#include <QThread>

#include <functional>

namespace httpkit {

class HttpWorkerThread : public QThread {
 public:
  HttpWorkerThread() = default;
  // Ends the event loop (after a job in progress) and waits for it.
  ~HttpWorkerThread() override;

  // Starts the thread and returns once it can take jobs.
  void startServing();
  // Runs `job` on this thread, after the jobs given before it.
  void take(std::function<void()> job);

 protected:
  void run() override;

 private:
  QObject* context_ = nullptr;  // lives on this thread while it runs
  QSemaphore ready_;
};

}  // namespace httpkit
