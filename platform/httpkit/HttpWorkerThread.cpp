/*
 * Runs the given body on a named std::thread from construction on, and blocks in destruction until
 * that body returns.
 */
#include "platform/httpkit/HttpWorkerThread.h"

#include <pthread.h>

#include <utility>

namespace httpkit {

HttpWorkerThread::HttpWorkerThread(std::function<void()> body) : thread_(std::move(body)) {
  ::pthread_setname_np(thread_.native_handle(), "HttpWorker");
}

HttpWorkerThread::~HttpWorkerThread() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace httpkit
