/*
 * Shares one loop at a time between the caller and the helper threads. Run publishes the loop's
 * fields under the mutex and wakes the helpers; a helper that wakes in time copies them and joins
 * the caller in Take, where one atomic word hands out the indices. The body that brings finished_
 * up to count wakes the caller, which clears call_ so that late helpers go back to sleep.
 */
#include "stitch/core/WorkerTeam.h"

#include <algorithm>

#include "stitch/core/StartThreads.h"

WorkerTeam::WorkerTeam(int threads) {
  constexpr int kMostThreads = 64;
  const int helpers = std::min(threads, kMostThreads) - 1;
  StartThreads(helpers_, helpers, [this] { Help(); });
}

WorkerTeam::~WorkerTeam() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

void WorkerTeam::Take(uint32_t round, int count, Call call, void* context) {
  uint64_t v = next_.load();
  for (;;) {
    if (static_cast<uint32_t>(v >> 32) != round || static_cast<int>(v & 0xffffffffu) >= count) return;
    // A failed exchange reloads v, so the loop number and the range are checked again before the
    // next try. The index is below count here, so adding 1 cannot carry into the loop number.
    if (!next_.compare_exchange_weak(v, v + 1)) continue;
    call(context, static_cast<int>(v & 0xffffffffu));
    if (finished_.fetch_add(1) + 1 == count) {
      // Without the lock this notify could fall between the caller's check of finished_ and its
      // sleep, and be lost.
      std::lock_guard<std::mutex> lock(mutex_);
      done_.notify_all();
    }
    v = next_.load();
  }
}

void WorkerTeam::RunHere(int count, Call call, void* context) {
  for (int i = 0; i < count; ++i) call(context, i);
}

void WorkerTeam::Run(int count, Call call, void* context) {
  bool idle = false;
  if (!busy_.compare_exchange_strong(idle, true)) {
    RunHere(count, call, context);
    return;
  }
  struct Release {
    std::atomic<bool>& busy;
    ~Release() { busy.store(false); }
  } release{busy_};
  uint32_t round;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    round = ++round_;
    count_ = count;
    call_ = call;
    context_ = context;
    finished_.store(0);
    next_.store(static_cast<uint64_t>(round) << 32);
  }
  wake_.notify_all();
  Take(round, count, call, context);
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return finished_.load() == count; });
  // Helpers still waking for this loop find no index under its number.
  call_ = nullptr;
  context_ = nullptr;
}

void WorkerTeam::Help() {
  uint32_t seen = 0;
  for (;;) {
    uint32_t round;
    int count;
    Call call;
    void* context;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stop_ || (round_ != seen && call_); });
      if (stop_) return;
      seen = round = round_;
      count = count_;
      call = call_;
      context = context_;
    }
    Take(round, count, call, context);
  }
}
