#include "stitch/render/PoolHelpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// Loops started at once from several threads, with loops started inside
// their bodies: every index of every loop runs exactly once, and For returns
// only after all of its indices have run.
TEST(PoolHelpers, EveryIndexOfConcurrentAndNestedLoopsRunsOnce) {
  for (int helpers : {0, 3}) {
    SCOPED_TRACE(helpers);
    PoolHelpers pool(helpers);
    constexpr int kOwners = 4, kOuter = 40, kInner = 25;
    std::vector<std::atomic<int>> runs(kOwners * kOuter * kInner);
    std::vector<std::thread> owners;
    std::atomic<int> incomplete{0};
    for (int o = 0; o < kOwners; ++o)
      owners.emplace_back([&, o] {
        pool.For(kOuter, [&](int i) {
          std::atomic<int>* row = &runs[(o * kOuter + i) * kInner];
          pool.For(kInner, [&](int j) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            ++row[j];
          });
          for (int j = 0; j < kInner; ++j) incomplete += row[j] != 1;
        });
      });
    for (std::thread& t : owners) t.join();
    EXPECT_EQ(incomplete.load(), 0);
    int wrong = 0;
    for (const std::atomic<int>& r : runs) wrong += r.load() != 1;
    EXPECT_EQ(wrong, 0);
  }
}

// A body that throws: the exception comes out of For on its caller, after
// every other index has run.
TEST(PoolHelpers, AThrowingBodyThrowsFromForAfterTheOthersRan) {
  PoolHelpers pool(3);
  std::vector<std::atomic<int>> runs(64);
  EXPECT_THROW(pool.For(64,
                        [&](int i) {
                          if (i == 5) throw std::runtime_error("body");
                          std::this_thread::sleep_for(std::chrono::microseconds(200));
                          ++runs[i];
                        }),
               std::runtime_error);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(runs[i].load(), i == 5 ? 0 : 1) << i;
}

// A worker without lenses lends itself to the others' loops and returns
// once the last worker is out, or at once after Close.
TEST(PoolHelpers, LendRunsOtherLoopsUntilTheLastWorkerLeaves) {
  PoolHelpers pool(0);
  pool.Enter();
  pool.Enter();
  std::atomic<bool> lent{false};
  std::thread lender([&] {
    pool.Leave();
    pool.Lend();
    lent = true;
  });
  // With no helpers only the lender can take the indices this thread does
  // not: a body that waits for another thread's index ends only with its help.
  std::atomic<int> started{0}, together{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  pool.For(2, [&](int) {
    ++started;
    while (started.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    together += started.load() == 2;
  });
  EXPECT_EQ(together.load(), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(lent.load());
  pool.Leave();
  lender.join();
  EXPECT_TRUE(lent.load());

  pool.Enter();
  pool.Close();
  pool.Lend();  // returns although a worker is in
}

}  // namespace
