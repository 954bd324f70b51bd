#include "apps/shared/SubDirGuard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

// The misses of a peer count over a whole minute: a pause of a few seconds
// between guesses does not start the count again.
TEST(SubDirGuard, MissesCountOverTheMinute) {
  SubDirGuard guard;
  for (int i = 0; i + 1 < SubDirGuard::kMissesPerMinute; ++i) guard.CountMiss("127.0.0.1");
  EXPECT_FALSE(guard.PeerBlocked("127.0.0.1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  guard.CountMiss("127.0.0.1");
  EXPECT_TRUE(guard.PeerBlocked("127.0.0.1"));
  EXPECT_FALSE(guard.PeerBlocked("127.0.0.2"));
}

}  // namespace
