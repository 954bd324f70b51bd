// The bright-spot list through the job: a template-mode-2 job searches the
// real full-size frames of a capture and writes a record for every dot
// painted into them; a later template-mode-3 job reads that file and patches
// exactly those spots in the full-resolution lens images (a dot the file
// does not name stays).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/LensImageStore.h"
#include "stitch/core/SpotList.h"
#include "stitch/core/StitchContext.h"
#include "stitch/render/FullResMergeEngine.h"
#include "stitch/render/PanoRenderer.h"
#include "tests/integration/StitchJobHarness.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/SyntheticCapture.h"
#include "tests/support/TestJpeg.h"

namespace {

using namespace stitchtest;

constexpr int kW = FullResMergeEngine::kWidth, kH = FullResMergeEngine::kHeight;

struct Dot {
  int lens, x, y;  // centre of a 3 x 3 white dot, full-size pixels from the top left
};

// The listed dots (lenses 0 and 1, the first the full-resolution thread
// takes) and one more on lens 0 that only the second capture has.
const std::vector<Dot> kListed = {{0, 700, 500}, {0, 2400, 1800}, {1, 1600, 1200}};
const Dot kUnlisted = {0, 1200, 900};

testsupport::Bytes FrameWithDots(const std::vector<Dot>& dots, int lens) {
  std::vector<uint8_t> rgb(static_cast<size_t>(kW) * kH * 3, 118);
  for (const Dot& d : dots) {
    if (d.lens != lens) continue;
    for (int y = d.y - 1; y <= d.y + 1; ++y)
      for (int x = d.x - 1; x <= d.x + 1; ++x) std::fill_n(&rgb[3 * (static_cast<size_t>(y) * kW + x)], 3, 255);
  }
  return testsupport::EncodeJpegRgb(rgb.data(), kW, kH, 95);
}

// The sphere capture's previews with gray full-size frames, the given dots
// painted into every exposure of their lens.
testsupport::Bytes CaptureWithDots(const testsupport::SyntheticCapture& base, const std::vector<Dot>& dots) {
  testsupport::OriCapture capture = base.capture;
  testsupport::AddGrayFullFrames(capture);
  for (int lens : {0, 1}) {
    const testsupport::Bytes frame = FrameWithDots(dots, lens);
    for (int e = 0; e < capture.Exposures(); ++e) capture.Frame(2, lens, e) = frame;
  }
  return testsupport::WriteOri(capture);
}

// Height of a dot above its surroundings in a lens image's 12-bit Y plane:
// the largest sample within 2 pixels of (x, y) less the median of the ring
// 8 pixels out.
int DotHeight(const std::vector<uint16_t>& y, int cx, int cy) {
  int peak = 0;
  for (int r = cy - 2; r <= cy + 2; ++r)
    for (int c = cx - 2; c <= cx + 2; ++c) peak = std::max<int>(peak, y[static_cast<size_t>(r) * kW + c]);
  std::vector<int> ring;
  for (int k = -8; k <= 8; ++k) {
    ring.push_back(y[static_cast<size_t>(cy - 8) * kW + cx + k]);
    ring.push_back(y[static_cast<size_t>(cy + 8) * kW + cx + k]);
    ring.push_back(y[static_cast<size_t>(cy + k) * kW + cx - 8]);
    ring.push_back(y[static_cast<size_t>(cy + k) * kW + cx + 8]);
  }
  std::nth_element(ring.begin(), ring.begin() + ring.size() / 2, ring.end());
  return peak - ring[ring.size() / 2];
}

TEST(BrightSpotJobs, SpotListOfOneJobIsPatchedByTheNext) {
  testsupport::SyntheticOptions options;
  options.fullSize = false;
  options.textureWidth = 2048;
  options.truthWidth = 1024;
  testsupport::SyntheticCapture synthetic;
  std::string error;
  ASSERT_TRUE(testsupport::MakeSyntheticCapture(options, &synthetic, &error)) << error;
  const int exposures = synthetic.capture.Exposures();
  TestFolder folder("brightspots");
  const std::string spotFile = folder.path() + "spots.bin";

  // Template mode 2: the list, one record per dot and exposure at its centre.
  {
    BufferReader source(CaptureWithDots(synthetic, kListed));
    StitchArgs args;
    args.templateMode = 2;
    args.templateFile = spotFile;
    unsigned char block[16] = {};
    ASSERT_EQ(StitchBuffer(source.handle(), folder.path(), CaptureName("list"), block, args), 0);
  }
  const std::vector<SpotEntry> spots = ReadSpotList(spotFile.c_str());
  ASSERT_EQ(spots.size(), kListed.size() * exposures);
  for (const SpotEntry& s : spots) {
    const bool atADot = std::any_of(kListed.begin(), kListed.end(), [&](const Dot& d) {
      return s.lens == d.lens && std::abs(s.x - 8 * d.x) <= 8 && std::abs(s.y - 8 * d.y) <= 8;
    });
    EXPECT_TRUE(atADot) << "lens " << int(s.lens) << " at " << s.x / 8.0 << ", " << s.y / 8.0;
    EXPECT_LT(s.exposure, exposures);
  }

  // Template mode 3 on a capture with one more dot: each lens image is
  // looked at as the full-resolution thread hands it over; the job is
  // cancelled once lenses 0 and 1 are there.
  std::vector<Dot> all = kListed;
  all.push_back(kUnlisted);
  BufferReader source(CaptureWithDots(synthetic, all));
  std::mutex lock;
  std::vector<int> listedHeights, unlistedHeights;
  std::atomic<int> looked(0);
  TestHooks().beforeFullResMark = [&](int position) {
    const StitchContext& context = *StitchContext::Instance();
    const int lens = position < context.LensOrderCapacity() ? context.lensOrder[static_cast<size_t>(position)] : position;
    if (lens == 0 || lens == 1) {
      std::vector<uint8_t> packed(FullResMergeEngine::kImageSize);
      std::vector<uint16_t> y(static_cast<size_t>(kW) * kH), uv(static_cast<size_t>(kW) * kH / 2);
      ASSERT_TRUE(LensImageStore::Instance()->ReadFromTempFile(position, packed.data(), FullResMergeEngine::kImageSize));
      PanoRenderer::UnpackLensImage(packed.data(), y.data(), uv.data(), kW / 2, kH / 2);
      std::lock_guard<std::mutex> hold(lock);
      // The lens image keeps its rows bottom-up: a dot at row r of the
      // frame is at row H - 1 - r.
      for (const Dot& d : all) {
        if (d.lens != lens) continue;
        const int height = DotHeight(y, d.x, kH - 1 - d.y);
        (d.x == kUnlisted.x && d.y == kUnlisted.y ? unlistedHeights : listedHeights).push_back(height);
      }
      if (++looked == 2) source.Cancel();
    }
  };
  StitchArgs args;
  args.templateMode = 3;
  args.templateFile = spotFile;
  unsigned char block[16] = {};
  const int result = StitchBuffer(source.handle(), folder.path(), CaptureName("patch"), block, args);
  ClearJobTestHooks();
  // Cancelled before the render (-100) or during it (-1).
  EXPECT_TRUE(result == -100 || result == -1) << result;
  EXPECT_EQ(looked.load(), 2);
  ASSERT_EQ(listedHeights.size(), kListed.size());
  ASSERT_EQ(unlistedHeights.size(), 1u);
  std::printf("dot heights in the lens images (12 bits): listed");
  for (int h : listedHeights) std::printf(" %d", h);
  std::printf(", unlisted %d\n", unlistedHeights[0]);
  for (int h : listedHeights) EXPECT_LT(h, 64);
  EXPECT_GT(unlistedHeights[0], 1000);
}

}  // namespace
