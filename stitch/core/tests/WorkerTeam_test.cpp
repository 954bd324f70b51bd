// WorkerTeam: every index of every loop runs exactly once, loop after loop
// on the same helpers, whatever the team size (helpers that wake late must
// not take an index of a later loop).
#include "stitch/core/WorkerTeam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(WorkerTeam, RunsEveryIndexOfEveryLoopOnce) {
  for (int threads : {0, 1, 2, 4, 200}) {
    WorkerTeam team(threads);
    EXPECT_GE(team.Threads(), 1);
    EXPECT_LE(team.Threads(), 64);
    for (int loop = 0; loop < 2000; ++loop) {
      const int count = loop % 7 == 0 ? loop % 3 : 1 + loop % 97;
      std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
      // A little work per index, so that helpers take some.
      team.For(count, [&](int i) {
        volatile int spin = 0;
        for (int k = 0; k < 500; ++k) spin = spin + k;
        runs[static_cast<size_t>(i)].fetch_add(1);
      });
      for (int i = 0; i < count; ++i)
        ASSERT_EQ(runs[static_cast<size_t>(i)].load(), 1) << "threads " << threads << " loop " << loop << " index " << i;
    }
  }
}

// One team for a whole job: several threads start loops on it at once, and
// bodies start loops of their own; every index of every loop still runs
// exactly once and each loop returns only when its work is done.
TEST(WorkerTeam, SharedByThreadsAndNestedLoopsRunsEveryIndexOnce) {
  WorkerTeam team(4);
  constexpr int kCallers = 3, kLoops = 300, kInner = 8;
  std::vector<std::thread> callers;
  std::atomic<int> wrong{0};
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&] {
      for (int loop = 0; loop < kLoops; ++loop) {
        const int count = 1 + loop % 23;
        std::vector<std::atomic<int>> runs(static_cast<size_t>(count * kInner));
        team.For(count, [&](int i) {
          team.For(kInner, [&](int k) { runs[static_cast<size_t>(i * kInner + k)].fetch_add(1); });
        });
        for (auto& r : runs)
          if (r.load() != 1) wrong.fetch_add(1);
      }
    });
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
