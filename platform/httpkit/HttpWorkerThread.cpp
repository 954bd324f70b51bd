#include "platform/httpkit/HttpWorkerThread.h"

#include <utility>

namespace httpkit {

HttpWorkerThread::~HttpWorkerThread() {
  quit();
  wait();
}

void HttpWorkerThread::startServing() {
  start();
  ready_.acquire();
}

void HttpWorkerThread::take(std::function<void()> job) {
  QMetaObject::invokeMethod(context_, std::move(job), Qt::QueuedConnection);
}

void HttpWorkerThread::run() {
  QObject context;
  context_ = &context;
  ready_.release();
  exec();
}

}  // namespace httpkit
