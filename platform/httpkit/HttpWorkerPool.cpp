#include "platform/httpkit/HttpWorkerPool.h"

#include <algorithm>
#include <utility>

#include "platform/httpkit/HttpWorkerThread.h"

namespace httpkit {

HttpWorkerPool::Worker::~Worker() { thread.reset(); }

HttpWorkerPool::HttpWorkerPool(const HttpListenerSettings& settings) : settings_(settings) {}

HttpWorkerPool::~HttpWorkerPool() { stop(); }

void HttpWorkerPool::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = false;
  while (static_cast<int>(workers_.size()) < settings_.minThreads) idle_.push_back(addWorker(nullptr));
}

HttpWorkerPool::Worker* HttpWorkerPool::addWorker(HttpJob* job) {
  auto worker = std::make_unique<Worker>();
  Worker* w = worker.get();
  w->job = job;
  w->idleSince = std::chrono::steady_clock::now();
  w->thread = std::make_unique<HttpWorkerThread>([this, w] { serve(w); });
  w->thread->setObjectName(QStringLiteral("HttpWorker"));
  w->thread->start();
  workers_.push_back(std::move(worker));
  return w;
}

bool HttpWorkerPool::run(HttpJob* job) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_ || busy_ >= settings_.maxThreads) return false;
  ++busy_;
  if (idle_.empty()) {
    // Fewer than maxThreads jobs run, each on a thread of its own, and no
    // thread is idle: fewer than maxThreads threads run.
    addWorker(job);
    return true;
  }
  Worker* w = idle_.back();  // the one idle shortest: its caches are warm
  idle_.pop_back();
  w->job = job;
  lock.unlock();
  w->wake.notify_one();
  return true;
}

void HttpWorkerPool::serve(Worker* worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    worker->wake.wait(lock, [worker] { return worker->job || worker->quit; });
    HttpJob* job = worker->job;
    if (!job) return;
    worker->job = nullptr;
    lock.unlock();
    job->work();
    lock.lock();
    --busy_;
    if (worker->quit) {
      lock.unlock();
      job->done();
      return;
    }
    worker->idleSince = std::chrono::steady_clock::now();
    idle_.push_back(worker);
    lock.unlock();
    job->done();
    lock.lock();
  }
}

void HttpWorkerPool::cleanup() {
  std::vector<std::unique_ptr<Worker>> ending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    const auto interval = std::chrono::milliseconds(settings_.cleanupInterval);
    // The idle list runs from the one idle longest.
    while (!idle_.empty() && static_cast<int>(workers_.size()) > settings_.minThreads &&
           now - idle_.front()->idleSince >= interval) {
      Worker* w = idle_.front();
      idle_.erase(idle_.begin());
      w->quit = true;
      w->wake.notify_one();
      const auto found = std::find_if(workers_.begin(), workers_.end(), [w](const auto& p) { return p.get() == w; });
      ending.push_back(std::move(*found));
      workers_.erase(found);
    }
  }
  ending.clear();  // each waits for its thread, which ends at once
}

void HttpWorkerPool::stop() {
  std::vector<std::unique_ptr<Worker>> ending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    for (const auto& w : workers_) {
      w->quit = true;
      w->wake.notify_one();
    }
    idle_.clear();
    ending.swap(workers_);
  }
  ending.clear();  // waits for the jobs in progress
}

int HttpWorkerPool::threadCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(workers_.size());
}

int HttpWorkerPool::busyCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_;
}

}  // namespace httpkit
