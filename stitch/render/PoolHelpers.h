// The helper threads of the preview pool, beside its lens workers: a worker
// shares the row loops of the lens it holds with every thread that is free.
// Loops of several workers run at once; a free thread takes the next index
// of the oldest loop. The thread that starts a loop takes its first index
// itself, and a worker left without lenses lends itself to the loops of the
// others until the last worker is out (Lend).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "stitch/render/RowLoops.h"

class PoolHelpers : public RowLoops {
public:
  // Starts `helpers` threads (fewer when threads cannot be started).
  explicit PoolHelpers(int helpers);
  // Closes and joins the helpers.
  ~PoolHelpers() override;
  PoolHelpers(const PoolHelpers&) = delete;
  PoolHelpers& operator=(const PoolHelpers&) = delete;

  int Helpers() const { return static_cast<int>(helpers_.size()); }

  // A lens worker comes in / goes out; Lend returns once none is in.
  void Enter();
  void Leave();
  // Runs indices of other threads' loops until no worker is in or the
  // helpers are closed.
  void Lend();
  // From now on Lend returns at once.
  void Close();

protected:
  void Run(int count, Call call, void* context) override;

private:
  struct Loop {
    Loop(int n, Call f, void* c) : count(n), call(f), context(c) {}
    int count;
    Call call;
    void* context;
    int next = 0;
    std::atomic<int> finished{0};
    std::exception_ptr error;
  };
  // Claims the next index of `loop` and runs it with the lock released; the
  // loop leaves the queue with its last index claimed.
  void RunNext(Loop& loop, std::unique_lock<std::mutex>& lock);
  // Runs the next index of the oldest loop; false when there is none.
  bool RunOldest(std::unique_lock<std::mutex>& lock);
  // Waits for a loop to run, or for `done`: a short while awake, then
  // asleep; with the lock held on entry and on return.
  template <typename Done>
  void AwaitWork(std::unique_lock<std::mutex>& lock, Done done);
  void WakeHelpers();
  void Help();

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<Loop*> queue_;
  // Loops in the queue and threads asleep on wake_, read without the lock
  // by threads about to sleep or to notify.
  std::atomic<int> queued_{0};
  int sleeping_ = 0;
  int entered_ = 0;
  bool closed_ = false;
  bool stop_ = false;
  std::vector<std::thread> helpers_;
};
