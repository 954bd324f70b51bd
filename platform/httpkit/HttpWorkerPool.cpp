#include "platform/httpkit/HttpWorkerPool.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "platform/httpkit/HttpWorkerThread.h"

namespace httpkit {

HttpWorkerPool::Worker::~Worker() { thread.reset(); }

HttpWorkerPool::HttpWorkerPool(const HttpListenerSettings& settings) : settings_(settings) {}

HttpWorkerPool::~HttpWorkerPool() { stop(); }

void HttpWorkerPool::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = false;
  while (static_cast<int>(workers_.size()) < settings_.minThreads && addWorker()) {
  }
}

bool HttpWorkerPool::addWorker() {
  auto worker = std::make_unique<Worker>();
  Worker* w = worker.get();
  w->idleSince = std::chrono::steady_clock::now();
  try {
    // It waits for the lock held here before it looks at the queue.
    w->thread = std::make_unique<HttpWorkerThread>([this, w] { serve(w); });
  } catch (const std::system_error&) {
    return false;  // out of threads or memory: the jobs wait for those running
  }
  ++looking_;  // until it first looks at the queue
  workers_.push_back(std::move(worker));
  return true;
}

bool HttpWorkerPool::run(HttpJob* job) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_ || busy_ >= settings_.maxThreads) return false;
  ++busy_;
  queue_.push_back(job);
  // Every job queued needs a thread on its way to it: one that has just
  // finished a job and looks at the queue before it sleeps, one woken, or a
  // new one.
  if (looking_ + woken_ >= static_cast<int>(queue_.size())) return true;
  if (sleeping_ > woken_) {
    ++woken_;
    lock.unlock();
    wake_.notify_one();
    return true;
  }
  // Every thread runs a job or finishes one: the job waits for the first
  // of them when all maxThreads run, or when no more can start.
  if (static_cast<int>(workers_.size()) < settings_.maxThreads && addWorker()) return true;
  if (!workers_.empty()) return true;
  queue_.pop_back();
  --busy_;
  return false;
}

HttpJob* HttpWorkerPool::next(Worker* worker, std::unique_lock<std::mutex>& lock) {
  // Called with looking_ counting this thread. One told to end leaves what
  // is queued to the others, or to stop(), which cancels it.
  for (;;) {
    if (worker->quit) {
      --looking_;
      return nullptr;
    }
    if (!queue_.empty()) {
      --looking_;
      HttpJob* job = queue_.front();
      queue_.pop_front();
      return job;
    }
    // Asleep until a job wakes it.
    --looking_;
    ++sleeping_;
    worker->asleep = true;
    worker->idleSince = std::chrono::steady_clock::now();
    wake_.wait(lock, [this, worker] { return woken_ > 0 || worker->quit; });
    if (worker->quit) return nullptr;  // no longer counted: see cleanup() and stop()
    worker->asleep = false;
    --sleeping_;
    --woken_;
    ++looking_;
  }
}

void HttpWorkerPool::serve(Worker* worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    HttpJob* job = next(worker, lock);
    if (!job) return;
    lock.unlock();
    job->work();
    lock.lock();
    --busy_;
    lock.unlock();
    // done() sends the reply: the thread looks at the queue after it.
    job->done();
    lock.lock();
    ++looking_;
  }
}

void HttpWorkerPool::cleanup() {
  std::vector<std::unique_ptr<Worker>> ending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    const auto interval = std::chrono::milliseconds(settings_.cleanupInterval);
    // Threads asleep a whole interval, as many as are not woken for a job.
    for (auto it = workers_.begin(); it != workers_.end() && sleeping_ > woken_ &&
                                     static_cast<int>(workers_.size()) > settings_.minThreads;) {
      Worker* w = it->get();
      if (w->asleep && now - w->idleSince >= interval) {
        w->quit = true;
        w->asleep = false;
        --sleeping_;
        ending.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (ending.empty()) return;
  wake_.notify_all();
  ending.clear();  // each waits for its thread, which ends at once
}

void HttpWorkerPool::stop() {
  std::vector<std::unique_ptr<Worker>> ending;
  std::deque<HttpJob*> queued;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    for (const auto& w : workers_) {
      w->quit = true;
      if (w->asleep) --sleeping_;
      w->asleep = false;
    }
    ending.swap(workers_);
  }
  wake_.notify_all();
  ending.clear();  // waits for the jobs in progress
  // What no thread took: freed here, the threads gone.
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued.swap(queue_);
    busy_ -= static_cast<int>(queued.size());
  }
  for (HttpJob* job : queued) job->cancel();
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
