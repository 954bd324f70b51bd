/*
 * Checks that a SimpleThreadEx can be started, stopped and started again, that it turns idle when
 * Run returns by itself, and that destroying it waits for Run. Two of the workers loop until
 * stopFlag is set, which TerminateThread relies on to end them; the third returns at once.
 */
#include "stitch/core/SimpleThreadEx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono;

// Polls the stop flag in 1 ms steps, like every worker of the system.
class PollingThread : public SimpleThreadEx {
public:
  // Stops the thread here, while the members that Run uses still exist; in the base destructor
  // they would already be gone.
  ~PollingThread() override { TerminateThread(); }
  int Run() override {
    starts++;
    while (!stopFlag) std::this_thread::sleep_for(milliseconds(1));
    return 0;
  }
  std::atomic<int> starts{0};
};

class OneShotThread : public SimpleThreadEx {
public:
  ~OneShotThread() override { TerminateThread(); }
  int Run() override {
    runs++;
    return 7;
  }
  std::atomic<int> runs{0};
};

template <class Pred>
bool WaitFor(Pred pred) {
  // Gives up after 5000 sleeps, at least 5 seconds, and the final call decides the result.
  for (int i = 0; i < 5000 && !pred(); ++i) std::this_thread::sleep_for(milliseconds(1));
  return pred();
}

TEST(SimpleThreadEx, StartStopRestart) {
  PollingThread t;
  EXPECT_FALSE(t.TerminateThread());  // idle: returns at once
  ASSERT_TRUE(t.CreateThread());
  EXPECT_TRUE(t.CreateThread());  // running: no second thread
  ASSERT_TRUE(WaitFor([&] { return t.starts == 1; }));
  const auto before = steady_clock::now();
  EXPECT_TRUE(t.TerminateThread());
  EXPECT_LT(steady_clock::now() - before, milliseconds(500));
  EXPECT_FALSE(t.IsRunning());
  ASSERT_TRUE(t.CreateThread());  // idle again: can be restarted
  ASSERT_TRUE(WaitFor([&] { return t.starts == 2; }));
  EXPECT_EQ(t.starts, 2);
}

TEST(SimpleThreadEx, ThreadThatEndsByItselfBecomesIdle) {
  OneShotThread t;
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(t.CreateThread());
    // No TerminateThread between rounds: a thread that has ended by itself must not block the next
    // CreateThread.
    ASSERT_TRUE(WaitFor([&] { return !t.IsRunning(); }));
    EXPECT_EQ(t.runs, i);
  }
  EXPECT_FALSE(t.TerminateThread());
}

TEST(SimpleThreadEx, DestructionJoinsRunningThread) {
  std::atomic<bool> finished{false};
  class Slow : public SimpleThreadEx {
  public:
    explicit Slow(std::atomic<bool>& f) : done(f) {}
    ~Slow() override { TerminateThread(); }
    int Run() override {
      while (!stopFlag) std::this_thread::sleep_for(milliseconds(1));
      // Delays the end past the stop request, so finished is true below only if the destructor
      // waited for Run.
      std::this_thread::sleep_for(milliseconds(20));
      done = true;
      return 0;
    }
    std::atomic<bool>& done;
  };
  {
    Slow s(finished);
    ASSERT_TRUE(s.CreateThread());
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_TRUE(finished);
}

}  // namespace
