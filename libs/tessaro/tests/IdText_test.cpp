/*
 * Checks identifier and number texts and a value mixed from the time. Identifiers also make a
 * round trip through a panorama file in the temp directory. The clock is a global behind a
 * function, set before each mixer call.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "libs/tessaro/IdText.h"
#include "libs/tessaro/PnoNodeReader.h"
#include "tests/support/PanoTestWriter.h"

using namespace tessaro;

namespace {

uint64_t gSeconds = 0;
uint64_t FixedClock() { return gSeconds; }

TEST(IdText, Base26IdentifierText) {
  EXPECT_EQ(MakeBase26Id(0), "aaaaaaaaaaaaaa");
  EXPECT_EQ(MakeBase26Id(25), "aaaaaaaaaaaaaz");
  EXPECT_EQ(MakeBase26Id(26), "aaaaaaaaaaaaba");
  // 26^13 is below 2^64 and 26^14 above it, so 14 letters are just enough for the largest value.
  EXPECT_EQ(MakeBase26Id(UINT64_MAX).size(), 14u);
}

// The identifier written as text reads back as the same value.
TEST(IdText, IdentifierValueInvertsTheText) {
  std::mt19937_64 rng(62);
  for (int i = 0; i < 3; ++i) {
    const uint64_t value = rng();
    testsupport::PanoTestOptions options;
    options.markerTiles = true;
    options.identifier = MakeBase26Id(value);
    const std::string path = ::testing::TempDir() + "id" + std::to_string(i) + ".pno";
    ASSERT_TRUE(testsupport::WritePanoTestFile(path, options));
    PnoNodeReader reader;
    ASSERT_EQ(reader.Read(path), 0);
    EXPECT_EQ(reader.identifierValue, value) << options.identifier;
  }
}

TEST(IdText, NumberTexts) {
  // Sixteen decimals are always written, so 1e300 would need 301 + 1 + 16 = 318 characters.
  EXPECT_EQ(FormatDouble(0.5), "0.5000000000000000");
  EXPECT_EQ(FormatDouble(-2.25), "-2.2500000000000000");
  EXPECT_EQ(FormatInt(-7), "-7");
  // A number too long for the text buffer is cut, not written past it.
  EXPECT_EQ(FormatDouble(1e300).size(), 255u);
}

TEST(IdText, TimeMixerTakesTheInjectedClock) {
  // The multiply-xorshift steps on 1,700,000,000 seconds.
  uint64_t a = 1700000000u;
  // Unsigned arithmetic wraps modulo 2^64 here.
  a = a * 0x369DEA0F31A53F85ULL + 0x255992D382208B61ULL;
  a ^= a >> 21;
  a ^= a << 37;
  a ^= a >> 4;
  a *= 0x422E19E1D95D2F0DULL;
  a ^= a << 20;
  a ^= a >> 41;
  a ^= a << 5;
  gSeconds = 1700000000u;
  EXPECT_EQ(MixTimeValue(FixedClock), a);
  // Odd multipliers and xorshifts are invertible, so a different second must give a different
  // value.
  gSeconds = 1700000001u;
  EXPECT_NE(MixTimeValue(FixedClock), a);
}

}  // namespace
