// A fixed team of helper threads for many short parallel loops in a row:
// the threads start once and wait between loops, so a loop costs no thread
// start. For(count, body) runs body(i) for every i in 0 .. count - 1 once,
// the calling thread included, like ParallelFor: the bodies must be
// independent of each other. A helper that wakes after every index of a loop
// is taken takes nothing (indices are claimed under the loop's number), so
// the caller waits only for bodies already running, never for a helper the
// system has not yet scheduled.
//
// One team can serve a whole job: stages and threads may share it. The team
// runs one loop at a time; a loop started while another runs (from another
// thread, or from inside a body) runs on its calling thread alone. Either
// way every index runs once, so the outcome does not depend on who was
// first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class WorkerTeam {
public:
  // threads - 1 helpers (at most 63); fewer when threads cannot be started.
  explicit WorkerTeam(int threads);
  ~WorkerTeam();
  WorkerTeam(const WorkerTeam&) = delete;
  WorkerTeam& operator=(const WorkerTeam&) = delete;

  // Threads a loop runs on, the caller included.
  int Threads() const { return static_cast<int>(helpers_.size()) + 1; }

  template <typename Body>
  void For(int count, Body body) {
    if (helpers_.empty() || count <= 1) {
      for (int i = 0; i < count; ++i) body(i);
      return;
    }
    Run(count, [](void* context, int i) { (*static_cast<Body*>(context))(i); }, &body);
  }

private:
  using Call = void (*)(void* context, int index);
  void Run(int count, Call call, void* context);
  // Runs the loop on the calling thread alone.
  static void RunHere(int count, Call call, void* context);
  // Takes and runs indices of loop `round` until none is left.
  void Take(uint32_t round, int count, Call call, void* context);
  void Help();

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  uint32_t round_ = 0;
  int count_ = 0;
  Call call_ = nullptr;
  void* context_ = nullptr;
  bool stop_ = false;
  // Set while a loop owns the helpers.
  std::atomic<bool> busy_{false};
  // Loop number in the high half, next index in the low half.
  std::atomic<uint64_t> next_{0};
  std::atomic<int> finished_{0};
  std::vector<std::thread> helpers_;
};

// body(i) for every i in 0 .. count - 1: on the team when there is one, else
// on the calling thread.
template <typename Body>
void ForOnTeam(WorkerTeam* team, int count, Body body) {
  if (team) {
    team->For(count, body);
    return;
  }
  for (int i = 0; i < count; ++i) body(i);
}

