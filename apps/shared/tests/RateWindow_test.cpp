// The rate floor's window on a scripted clock: what keeps to the floor goes
// on, what falls below it is cut a window later, and a burst buys no time.
#include <gtest/gtest.h>

#include <algorithm>

#include "apps/shared/RateWindow.h"

namespace {

constexpr RateFloor kFloor{1600, 1600};  // 1,000 bytes a second

TEST(RateWindow, APeerKeepingToTheFloorIsNeverCut) {
  RateWindow window(kFloor, 0);
  for (int64_t t = 0; t <= 20000; t += 100) {
    EXPECT_FALSE(window.TooSlow(t)) << t;
    window.Add(100, t);
  }
}

TEST(RateWindow, NothingIsCutBeforeAWholeWindow) {
  const RateWindow silent(kFloor, 500);
  EXPECT_FALSE(silent.TooSlow(500 + kFloor.windowMs - 1));
  EXPECT_TRUE(silent.TooSlow(500 + kFloor.windowMs));
  EXPECT_EQ(RateWindow({0, 1600}, 0).CutAtMs(), RateWindow::kNever);  // no floor
}

TEST(RateWindow, BelowTheFloorIsCutAWindowAfterTheLastBytesThatKeptToIt) {
  struct Case {
    const char* name;
    int64_t burst;        // bytes at the start
    int64_t keptMs;       // then twice the floor's bytes until this time
    int64_t trickle;      // then bytes every 100 ms
    int64_t latestCutMs;  // a window after the last bytes that kept to the floor, and one slice more
  };
  const int64_t slice = kFloor.windowMs / RateWindow::kSlots;
  const Case cases[] = {
      {"a trickle from the start", 0, 0, 10, kFloor.windowMs},
      {"a burst, then a trickle", 1 << 20, 0, 10, kFloor.windowMs + slice},
      {"a burst, then silence", 1 << 20, 0, 0, kFloor.windowMs + slice},
      // Long after the start: the window slides on, past the bytes of the
      // first windows.
      {"twice the floor for windows, then just below it", 0, 4000, 90, 4000 + kFloor.windowMs + slice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RateWindow window(kFloor, 0);
    window.Add(c.burst, 0);
    int64_t t = 0;
    while (!window.TooSlow(t) && t < 100000) {
      t += 100;
      window.Add(t <= c.keptMs ? 2 * kFloor.minBytes / RateWindow::kSlots : c.trickle, t);
    }
    EXPECT_GE(t, std::max(kFloor.windowMs, c.keptMs));
    EXPECT_LE(t, c.latestCutMs + 100);
  }
}

TEST(RateWindow, BytesAfterALongPauseCountAlone) {
  RateWindow window(kFloor, 0);
  window.Add(1 << 20, 0);
  // Long after the burst, a fresh window's worth of bytes keeps it going.
  window.Add(kFloor.minBytes, 100000);
  EXPECT_FALSE(window.TooSlow(100000));
  EXPECT_TRUE(window.TooSlow(100000 + kFloor.windowMs + kFloor.windowMs / RateWindow::kSlots));
}

TEST(RateWindow, TheFloorsTextForm) {
  RateFloor floor;
  ASSERT_TRUE(ParseRateFloor(RateFloorText({2048, 750}).c_str(), &floor));
  EXPECT_EQ(floor.minBytes, 2048);
  EXPECT_EQ(floor.windowMs, 750);
  // The longest window, 24 days, and one past it.
  ASSERT_TRUE(ParseRateFloor("2048/2073600000", &floor));
  EXPECT_EQ(floor.windowMs, kMaxRateWindowMs);
  for (const char* bad : {"", "2048", "2048/", "/750", "2048/750 ", "a/b", "-1/750", "+1/750", " 1/750",
                          "99999999999999999999/750", "2048/2073600001", "2048/2305843009213693952"})
    EXPECT_FALSE(ParseRateFloor(bad, &floor)) << bad;
  EXPECT_EQ(floor.minBytes, 2048);
  EXPECT_EQ(floor.windowMs, kMaxRateWindowMs);
}

}  // namespace
