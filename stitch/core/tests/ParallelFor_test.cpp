// ParallelFor: every index runs exactly once whatever the thread count, also
// when there are fewer indices than threads or none at all.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "stitch/core/ParallelFor.h"

namespace {

TEST(ParallelFor, RunsEveryIndexOnce) {
  for (int threads : {0, 1, 3, 8, 200})
    for (int count : {0, 1, 2, 1000}) {
      std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
      ParallelFor(threads, count, [&](int i) { runs[static_cast<size_t>(i)].fetch_add(1); });
      for (int i = 0; i < count; ++i)
        EXPECT_EQ(runs[static_cast<size_t>(i)].load(), 1) << "threads " << threads << " count " << count << " index " << i;
    }
}

}  // namespace
