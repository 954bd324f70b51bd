/*
 * Runs an event loop on its own thread around one connection object, which lives on run()'s stack
 * and is reached from outside through connection_.
 */
#include "platform/httpkit/HttpConnectionThread.h"

#include "platform/httpkit/HttpConnection.h"

namespace httpkit {

HttpConnectionThread::HttpConnectionThread(const HttpListenerSettings& settings, HttpRequestHandler* handler,
                                           std::function<void(HttpConnectionThread*)> onIdle)
    : settings_(settings), handler_(handler), onIdle_(std::move(onIdle)) {}

HttpConnectionThread::~HttpConnectionThread() {
  quit();
  wait();
}

void HttpConnectionThread::startServing() {
  start();
  // Waits until run() has set connection_, which take() uses without a check.
  ready_.acquire();
}

void HttpConnectionThread::take(qintptr descriptor) { connection_->post(descriptor); }

void HttpConnectionThread::run() {
  HttpConnection connection(settings_, handler_, [this](HttpConnection*) { onIdle_(this); });
  connection_ = &connection;
  ready_.release();
  exec();
}

}  // namespace httpkit
