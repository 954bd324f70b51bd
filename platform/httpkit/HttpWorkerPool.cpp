#include "platform/httpkit/HttpWorkerPool.h"

#include <QMutexLocker>

#include <algorithm>
#include <utility>

#include "platform/httpkit/HttpWorkerThread.h"

namespace httpkit {

HttpWorkerPool::HttpWorkerPool(const HttpListenerSettings& settings) : settings_(settings) {}

HttpWorkerPool::~HttpWorkerPool() { stop(); }

void HttpWorkerPool::start() {
  QMutexLocker lock(&mutex_);
  while (static_cast<int>(workers_.size()) < settings_.minThreads) addWorker();
}

HttpWorkerPool::Worker* HttpWorkerPool::addWorker() {
  auto worker = std::make_unique<Worker>();
  worker->thread = std::make_unique<HttpWorkerThread>();
  worker->thread->startServing();
  worker->idleSince.start();
  workers_.push_back(std::move(worker));
  return workers_.back().get();
}

bool HttpWorkerPool::run(std::function<void()> work, std::function<void()> then) {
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
  HttpWorkerThread* thread = chosen->thread.get();
  thread->take([this, thread, work = std::move(work), then = std::move(then)] {
    work();
    markIdle(thread);
    then();
  });
  return true;
}

void HttpWorkerPool::markIdle(HttpWorkerThread* thread) {
  QMutexLocker lock(&mutex_);
  for (const auto& worker : workers_) {
    if (worker->thread.get() == thread) {
      worker->busy = false;
      worker->idleSince.start();
      return;
    }
  }
}

void HttpWorkerPool::cleanup() {
  std::vector<std::unique_ptr<Worker>> ending;
  {
    QMutexLocker lock(&mutex_);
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

void HttpWorkerPool::stop() {
  std::vector<std::unique_ptr<Worker>> ending;
  {
    QMutexLocker lock(&mutex_);
    ending.swap(workers_);
  }
  for (auto& worker : ending) worker->thread->quit();
  ending.clear();
}

int HttpWorkerPool::threadCount() const {
  QMutexLocker lock(&mutex_);
  return static_cast<int>(workers_.size());
}

int HttpWorkerPool::busyCount() const {
  QMutexLocker lock(&mutex_);
  return static_cast<int>(std::count_if(workers_.begin(), workers_.end(), [](const auto& w) { return w->busy; }));
}

}  // namespace httpkit
