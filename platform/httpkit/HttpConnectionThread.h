// A thread whose event loop serves one connection at a time through its
// HttpConnection. Internal to the listener.
#pragma once

#include <QSemaphore>
#include <QThread>

#include <functional>

#include "platform/httpkit/HttpListenerSettings.h"

namespace httpkit {

class HttpConnection;
class HttpRequestHandler;

class HttpConnectionThread : public QThread {
 public:
  // `onIdle` is called on this thread when a connection has ended.
  HttpConnectionThread(const HttpListenerSettings& settings, HttpRequestHandler* handler,
                       std::function<void(HttpConnectionThread*)> onIdle);
  // Ends the event loop (after a request in service) and waits for it.
  ~HttpConnectionThread() override;

  // Starts the thread and returns once it can take connections.
  void startServing();
  void take(qintptr descriptor);

 protected:
  void run() override;

 private:
  const HttpListenerSettings settings_;
  HttpRequestHandler* const handler_;
  const std::function<void(HttpConnectionThread*)> onIdle_;
  HttpConnection* connection_ = nullptr;
  QSemaphore ready_;
};

}  // namespace httpkit
