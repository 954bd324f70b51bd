/*
 * Hands connection descriptors to serving threads, starting more threads on demand up to
 * maxThreads. One mutex guards the worker list and each worker's busy flag: dispatch() sets the
 * flag, and the serving thread clears it through markIdle() when its connection ends. cleanup()
 * and stop() move workers out of the list under the lock and destroy them after releasing it.
 */
#include "platform/httpkit/HttpConnectionPool.h"

#include <QMutexLocker>

#include <algorithm>
#include <utility>

#include "platform/httpkit/HttpConnectionThread.h"

namespace httpkit {

HttpConnectionPool::HttpConnectionPool(const HttpListenerSettings& settings, HttpRequestHandler* handler)
    : settings_(settings), handler_(handler) {}

HttpConnectionPool::~HttpConnectionPool() { stop(); }

void HttpConnectionPool::start() {
  QMutexLocker lock(&mutex_);
  while (static_cast<int>(workers_.size()) < settings_.minThreads) addWorker();
}

HttpConnectionPool::Worker* HttpConnectionPool::addWorker() {
  auto worker = std::make_unique<Worker>();
  worker->thread = std::make_unique<HttpConnectionThread>(
      settings_, handler_, [this](HttpConnectionThread* thread) { markIdle(thread); });
  // Returns once the thread can take a descriptor, so dispatch() may call take() on a new worker
  // at once.
  worker->thread->startServing();
  worker->idleSince.start();
  workers_.push_back(std::move(worker));
  return workers_.back().get();
}

bool HttpConnectionPool::dispatch(qintptr descriptor) {
  QMutexLocker lock(&mutex_);
  Worker* chosen = nullptr;
  for (const auto& worker : workers_) {
    if (!worker->busy) {
      chosen = worker.get();
      break;
    }
  }
  if (!chosen) {
    if (static_cast<int>(workers_.size()) >= settings_.maxThreads) return false;
    chosen = addWorker();
  }
  chosen->busy = true;
  chosen->thread->take(descriptor);
  return true;
}

void HttpConnectionPool::markIdle(HttpConnectionThread* thread) {
  QMutexLocker lock(&mutex_);
  for (const auto& worker : workers_) {
    if (worker->thread.get() == thread) {
      worker->busy = false;
      worker->idleSince.start();
      return;
    }
  }
}

void HttpConnectionPool::cleanup() {
  std::vector<std::unique_ptr<Worker>> ending;
  {
    QMutexLocker lock(&mutex_);
    // The size is tested again after each erase: with minThreads 2 and five workers all expired,
    // the first three go and two stay.
    for (auto it = workers_.begin(); it != workers_.end() && static_cast<int>(workers_.size()) > settings_.minThreads;) {
      if (!(*it)->busy && (*it)->idleSince.hasExpired(settings_.cleanupInterval)) {
        ending.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  ending.clear();  // idle threads end at once
}

void HttpConnectionPool::stop() {
  std::vector<std::unique_ptr<Worker>> ending;
  {
    QMutexLocker lock(&mutex_);
    // The waits below must happen without the lock, which a thread ending its connection needs in
    // markIdle(); it then finds no entry and changes nothing.
    ending.swap(workers_);
  }
  // All are told to quit before the first is waited for, so they wind down side by side.
  for (auto& worker : ending) worker->thread->quit();
  ending.clear();
}

int HttpConnectionPool::threadCount() const {
  QMutexLocker lock(&mutex_);
  return static_cast<int>(workers_.size());
}

int HttpConnectionPool::busyCount() const {
  QMutexLocker lock(&mutex_);
  return static_cast<int>(std::count_if(workers_.begin(), workers_.end(), [](const auto& w) { return w->busy; }));
}

}  // namespace httpkit
