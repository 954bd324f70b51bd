/*
 * Checks which JPEG tiles the decoder takes and how near its pixels come to the source, then which
 * side frees the shared trigonometric tables. The second test works on process-wide state, so its
 * order of releases and creations matters.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <vector>

#include "libs/tessaro/DecodeJpegTile.h"
#include "libs/tessaro/LinkTables.h"
#include "tests/support/PanoTestPyramid.h"

using namespace tessaro;

namespace {

TEST(DecodeJpegTile, TakesWholeTilesOf444And420Only) {
  panotest::Bytes pixels(256 * 768);
  // The three channels of a pixel are equal, so the picture is grey and halving the colour
  // resolution in 4:2:0 costs no detail; one error bound serves both accepted formats.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>((i % 768) / 3 + (i / 768) / 2);
  struct Case {
    int side, subsampling;
    bool decodes;
  } cases[] = {{256, TJSAMP_444, true}, {256, TJSAMP_420, true}, {256, TJSAMP_422, false}, {128, TJSAMP_444, false}};
  std::vector<uint8_t> bgr(256 * 768);
  for (const Case& c : cases) {
    const panotest::Bytes jpeg =
        panotest::EncodeBgr(panotest::Bytes(pixels.begin(), pixels.begin() + c.side * c.side * 3), c.side, c.side,
                            c.subsampling, 95);
    ASSERT_FALSE(jpeg.empty());
    EXPECT_EQ(DecodeJpegTile(jpeg.data(), static_cast<int>(jpeg.size()), bgr.data()), c.decodes) << c.subsampling;
    if (!c.decodes) continue;
    long error = 0;
    for (size_t i = 0; i < bgr.size(); ++i) error += std::abs(bgr[i] - pixels[i]);
    EXPECT_LT(static_cast<double>(error) / bgr.size(), 3.0);
  }
  EXPECT_FALSE(DecodeJpegTile(nullptr, 10, bgr.data()));
}

// The tables are freed on clean-up only when this library made them.
TEST(LinkTables, FreesOnlyTablesItCreated) {
  // Drops tables left by earlier code in the process; otherwise the next call would find them
  // instead of creating its own.
  TrigTables::Release();
  LinkTables::Tables();
  EXPECT_TRUE(LinkTables::CreatedHere());
  LinkTables::Release();
  EXPECT_EQ(TrigTables::Existing(), nullptr);

  TrigTables* made = TrigTables::Instance();  // someone else's
  // First() takes over the existing tables, so the release below must leave them alive.
  EXPECT_EQ(LinkTables::First()->tables, made);
  EXPECT_FALSE(LinkTables::CreatedHere());
  LinkTables::Release();
  EXPECT_EQ(TrigTables::Existing(), made);
}

}  // namespace
