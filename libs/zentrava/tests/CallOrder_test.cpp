// Calls out of the documented order, bad arguments and memory running out:
// every export answers -1, nothing is half done, nothing leaks, and the
// shared tables are freed only by the library that made them.
#include <gtest/gtest.h>

#include <vector>

#include "libs/zentrava/tests/ZentravaFixtures.h"
#include "stitch/core/TrigTables.h"
#include "tests/support/FailingAllocator.h"


namespace {

using testsupport::tFailAfter;
using zentravatest::MatcherGuard;

void ExpectNoMatches() {
  for (int k = 0; k < ConfigGetMatchNum(); ++k) EXPECT_EQ(ConfigGetMatchedPairNum(k), 0) << "lens pair " << k;
}

TEST(CallOrder, WithoutAMatcherOnlyInitAndCleanAnswer) {
  MatcherGuard guard;
  const std::vector<uint8_t> flat = zentravatest::ConstantImage();
  for (int step = 0; step < 2; ++step) {  // before any init, and after a clean
    EXPECT_EQ(ConfigInitImageDIB(0, flat.data(), 0, 0), -1);
    EXPECT_EQ(ConfigMatchImages(), -1);
    EXPECT_EQ(ConfigGetMatchNum(), -1);
    EXPECT_EQ(ConfigGetMatchRelateImageIndex(0, 0), -1);
    EXPECT_EQ(ConfigGetMatchedPairNum(0), -1);
    double v[5] = {7, 7, 7, 7, 7};
    EXPECT_EQ(ConfigGetMatchedPair(&v[0], &v[1], &v[2], &v[3], &v[4], 0, 0), -1);
    for (double x : v) EXPECT_EQ(x, 0.0);
    EXPECT_EQ(ConfigMatchClean(), 0);
    ASSERT_EQ(ConfigMatchInit(25, 0), 0);
    EXPECT_EQ(ConfigMatchClean(), 0);
  }
}

TEST(CallOrder, ImagesAndMatchingOutOfOrder) {
  MatcherGuard guard;
  const std::vector<uint8_t> flat = zentravatest::ConstantImage();
  ASSERT_EQ(ConfigMatchInit(25, 0), 0);
  for (int lens = 0; lens < 24; ++lens) ASSERT_EQ(ConfigInitImageDIB(lens, flat.data(), 0, 0), 0);
  EXPECT_EQ(ConfigMatchImages(), -1);  // lens 24 missing
  ExpectNoMatches();

  // Memory running out at every allocation of the last lens in turn.
  int failures = 0;
  for (long n = 0;; ++n) {
    tFailAfter = n;
    const int result = ConfigInitImageDIB(24, flat.data(), 0, 0);
    tFailAfter = -1;
    if (result == 0) break;
    ASSERT_EQ(result, -1);
    ++failures;
    EXPECT_EQ(ConfigMatchImages(), -1) << "lens 24 counted as given after failing allocation " << n;
  }
  EXPECT_GT(failures, 3);

  // And at every allocation of the matching: no pair holds a match until it succeeds.
  failures = 0;
  for (long n = 0;; ++n) {
    tFailAfter = n;
    const int result = ConfigMatchImages();
    tFailAfter = -1;
    if (result == 0) break;
    ASSERT_EQ(result, -1);
    ++failures;
    ExpectNoMatches();
  }
  EXPECT_GT(failures, 0);

  // Matched: images and a second matching are refused; the getters answer.
  EXPECT_EQ(ConfigInitImageDIB(0, flat.data(), 0, 0), -1);
  EXPECT_EQ(ConfigMatchImages(), -1);
  EXPECT_EQ(ConfigGetMatchNum(), 55);
  ExpectNoMatches();

  // A second init cleans up first.
  ASSERT_EQ(ConfigMatchInit(30, 0), 0);
  EXPECT_EQ(ConfigGetMatchNum(), 50);
  EXPECT_EQ(ConfigMatchImages(), -1);  // no lens given to the new layout
}

TEST(CallOrder, InitFailingForMemoryLeavesNoMatcher) {
  MatcherGuard guard;
  // The tables themselves (the record and its array) cannot be made.
  TrigTables::Release();
  for (long n = 0; n < 2; ++n) {
    tFailAfter = n;
    EXPECT_EQ(ConfigMatchInit(25, 0), -1);
    tFailAfter = -1;
    EXPECT_EQ(TrigTables::Existing(), nullptr);
    EXPECT_EQ(ConfigGetMatchNum(), -1);
  }
  // Every later allocation, with tables made beforehand (so that they are
  // not filled again on every try).
  TrigTables::Instance();
  for (long n = 0;; ++n) {
    tFailAfter = n;
    const int result = ConfigMatchInit(25, 0);
    tFailAfter = -1;
    if (result == 0) break;
    ASSERT_EQ(result, -1);
    EXPECT_EQ(ConfigGetMatchNum(), -1) << "after failing allocation " << n;
  }
  EXPECT_EQ(ConfigGetMatchNum(), 55);
  ConfigMatchClean();
  TrigTables::Release();
}

TEST(CallOrder, CleanFreesTheTablesOnlyWhenItMadeThem) {
  MatcherGuard guard;
  TrigTables::Release();
  ASSERT_EQ(ConfigMatchInit(25, 0), 0);
  EXPECT_NE(TrigTables::Existing(), nullptr);
  EXPECT_EQ(ConfigMatchClean(), 0);
  EXPECT_EQ(TrigTables::Existing(), nullptr);

  TrigTables* ours = TrigTables::Instance();
  ASSERT_EQ(ConfigMatchInit(25, 0), 0);
  EXPECT_EQ(ConfigMatchClean(), 0);
  EXPECT_EQ(TrigTables::Existing(), ours);
  TrigTables::Release();
}

}  // namespace
