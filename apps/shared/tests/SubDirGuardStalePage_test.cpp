// The SubDir guard on a scripted clock: a page left open from an earlier
// run repeats its one stale name beside the current page, and someone
// guesses names, both from one address.
#include "apps/shared/SubDirGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class ScriptedClock {
public:
  SubDirGuard::Clock Source() {
    return [this] { return now_; };
  }
  void Advance(std::chrono::steady_clock::duration step) { now_ += step; }

private:
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
};

const std::string kPeer = "127.0.0.1";
const std::string kRight = "qwerty";

// One request as the handler and the core take it: refused while the
// address is refused, a wrong name counted, the right one answered.
// Returns the status the page sees.
int Request(SubDirGuard& guard, const std::string& subDir) {
  if (guard.PeerBlocked(kPeer)) return 403;
  if (SubDirGuard::Matches(kRight, subDir)) return 200;
  guard.CountMiss(kPeer, subDir);
  return 404;
}

TEST(SubDirGuardStalePage, OneStaleNameRepeatedBesideTheCurrentPageForTwoMinutes) {
  ScriptedClock clock;
  SubDirGuard guard(clock.Source());
  int refused = 0, answered = 0;
  // The stale page polls once a second, the current one every 250 ms.
  for (int tick = 0; tick < 4 * 120; ++tick) {
    if (tick % 4 == 0) {
      EXPECT_EQ(Request(guard, "oldold"), 404) << tick;
    }
    const int status = Request(guard, kRight);
    refused += status == 403;
    answered += status == 200;
    clock.Advance(milliseconds(250));
  }
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(answered, 480);
}

TEST(SubDirGuardStalePage, TwentyDistinctWrongNamesInAMinuteAreRefused) {
  ScriptedClock clock;
  SubDirGuard guard(clock.Source());
  // Repeats of names already tried do not add up.
  for (int i = 0; i < 19; ++i)
    for (int repeat = 0; repeat < 5; ++repeat) EXPECT_EQ(Request(guard, "zzzzz" + std::string(1, char('a' + i))), 404);
  EXPECT_EQ(Request(guard, kRight), 200);
  clock.Advance(seconds(30));
  EXPECT_EQ(Request(guard, "zzzzzt"), 404);  // the twentieth distinct name is still answered
  EXPECT_EQ(Request(guard, "zzzzzu"), 403);  // the twenty-first is refused
  EXPECT_EQ(Request(guard, kRight), 403);    // and so is everything from that address
  EXPECT_FALSE(guard.PeerBlocked("127.0.0.2"));
  clock.Advance(seconds(59));
  EXPECT_EQ(Request(guard, kRight), 403);
  clock.Advance(seconds(2));
  EXPECT_EQ(Request(guard, kRight), 200);
  // A name given once more after the refusal counts anew in the new minute.
  for (int i = 0; i < 19; ++i) EXPECT_EQ(Request(guard, "yyyyy" + std::string(1, char('a' + i))), 404);
  EXPECT_EQ(Request(guard, "zzzzza"), 404);
  EXPECT_EQ(Request(guard, "zzzzza"), 403);
}

}  // namespace
