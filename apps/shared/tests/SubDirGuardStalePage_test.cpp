// The SubDir guard on a scripted clock: a page left open from an earlier
// run repeats its one stale name beside the current page, and someone
// guesses names, both from one address; and what the guard forgets of an
// address while other addresses guess.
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

// count distinct wrong names from peer, "<tag>0", "<tag>1", ...
void Guess(SubDirGuard& guard, const std::string& peer, const std::string& tag, int count) {
  for (int i = 0; i < count; ++i) guard.CountMiss(peer, tag + std::to_string(i));
}

TEST(SubDirGuardForgetting, ARefusalOutlastsItsMinuteWhileAnotherAddressGuesses) {
  ScriptedClock clock;
  SubDirGuard guard(clock.Source());
  const std::string first = "127.0.0.2", second = "127.0.0.3";
  Guess(guard, first, "a", 19);
  clock.Advance(seconds(50));
  Guess(guard, first, "b", 1);  // the twentieth: refused until 110 s
  ASSERT_TRUE(guard.PeerBlocked(first));
  // The first address's window ends at 60 s; the second one's misses make
  // the guard forget what is over, but never the refusal that is not.
  for (int at = 61; at <= 109; at += 6) {
    clock.Advance(seconds(at) - seconds(at == 61 ? 50 : at - 6));
    Guess(guard, second, "s" + std::to_string(at), 1);
    EXPECT_TRUE(guard.PeerBlocked(first)) << "at " << at << " s";
  }
  EXPECT_EQ(guard.RememberedPeers(), 2u);
  clock.Advance(milliseconds(999));  // 109.999 s
  EXPECT_TRUE(guard.PeerBlocked(first));
  clock.Advance(milliseconds(1));
  EXPECT_FALSE(guard.PeerBlocked(first));
  Guess(guard, second, "t", 1);
  EXPECT_EQ(guard.RememberedPeers(), 1u);
  EXPECT_FALSE(guard.PeerBlocked(second));
}

TEST(SubDirGuardForgetting, AMinuteBegunDuringARefusalIsKeptToItsEnd) {
  ScriptedClock clock;
  SubDirGuard guard(clock.Source());
  const std::string first = "127.0.0.2", second = "127.0.0.3";
  Guess(guard, first, "a", 19);
  clock.Advance(seconds(50));
  Guess(guard, first, "b", 1);  // refused until 110 s; its minute ends at 60 s
  clock.Advance(seconds(20));   // 70 s: a new minute, up to 130 s, during the refusal
  Guess(guard, first, "c", 10);
  clock.Advance(seconds(45));  // 115 s: the refusal is over, the new minute is not
  Guess(guard, second, "s", 1);
  EXPECT_FALSE(guard.PeerBlocked(first));
  EXPECT_EQ(guard.RememberedPeers(), 2u);
  Guess(guard, first, "d", 9);
  EXPECT_FALSE(guard.PeerBlocked(first));
  Guess(guard, first, "d9", 1);  // the twentieth distinct name of the minute from 70 s
  EXPECT_TRUE(guard.PeerBlocked(first));
}

TEST(SubDirGuardForgetting, AddressesWhoseMinuteAndRefusalAreOverAreForgotten) {
  ScriptedClock clock;
  SubDirGuard guard(clock.Source());
  for (int i = 0; i < 1000; ++i) Guess(guard, "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), "x", 1);
  Guess(guard, "127.0.0.9", "r", 19);
  clock.Advance(seconds(30));
  Guess(guard, "127.0.0.9", "q", 1);   // the twentieth: refused until 90 s
  Guess(guard, "127.0.0.9", "r", 19);  // repeats: nothing new counted, nothing extended
  EXPECT_EQ(guard.RememberedPeers(), 1001u);
  clock.Advance(seconds(30));  // 60 s: the minute of the first thousand holds up to here
  Guess(guard, "127.0.0.10", "y", 1);
  EXPECT_EQ(guard.RememberedPeers(), 1002u);
  clock.Advance(milliseconds(1));
  Guess(guard, "127.0.0.10", "y", 1);
  EXPECT_EQ(guard.RememberedPeers(), 2u);  // the refused one and the newest
  EXPECT_TRUE(guard.PeerBlocked("127.0.0.9"));
  clock.Advance(seconds(30));  // 90.001 s
  Guess(guard, "127.0.0.10", "y", 1);
  EXPECT_EQ(guard.RememberedPeers(), 1u);
  EXPECT_FALSE(guard.PeerBlocked("127.0.0.9"));
}

// Addresses each guessing once, as many joining as are forgotten: the
// work of one more miss is the same with 100 and with 100,000 remembered.
TEST(SubDirGuardForgetting, AMissCostsTheSameWithManyAddressesRemembered) {
  size_t work[2] = {};
  const int counts[2] = {100, 100000};
  for (int k = 0; k < 2; ++k) {
    ScriptedClock clock;
    SubDirGuard guard(clock.Source());
    const auto step = std::chrono::steady_clock::duration(std::chrono::minutes(1)) / counts[k];
    int next = 0;
    // Each miss forgets one address at most: it looks at two at most.
    auto miss = [&] {
      const size_t before = guard.PeersLookedAt();
      guard.CountMiss("10." + std::to_string(next >> 16) + "." + std::to_string((next >> 8) & 255) + "." +
                          std::to_string(next & 255),
                      "abcdef");
      ++next;
      clock.Advance(step);
      return guard.PeersLookedAt() - before;
    };
    for (int i = 0; i < counts[k] + 10; ++i) ASSERT_LE(miss(), 2u) << "miss " << i << " of " << counts[k];
    ASSERT_GE(guard.RememberedPeers(), static_cast<size_t>(counts[k]));
    const size_t before = guard.PeersLookedAt();
    for (int i = 0; i < 10; ++i) ASSERT_LE(miss(), 2u);
    work[k] = guard.PeersLookedAt() - before;
    EXPECT_LE(guard.RememberedPeers(), static_cast<size_t>(counts[k]) + 1);
  }
  EXPECT_GT(work[0], 0u);
  EXPECT_LT(work[1], 2 * work[0]) << "looked at " << work[0] << " and " << work[1] << " peers in 10 misses";
}

}  // namespace
