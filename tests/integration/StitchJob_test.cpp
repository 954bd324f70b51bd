// Whole stitches of a 25-lens capture through the exported calls: every
// stage runs, progress only grows, the previews are the capture's frames,
// and the special output modes end where they should.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/LensImageStore.h"
#include "stitch/render/FullResMergeEngine.h"
#include "tests/integration/StitchJobHarness.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/StitchableCapture.h"

namespace {

using namespace stitchtest;

const unsigned char kFinishedBlock[16] = {0x73, 0xC1, 29, 0, 25, 0, 25, 0, 45};

// Lenses whose previews are checked against a direct decode during a job.
const std::set<int> kCheckedLenses = {0, 12, 24};

// Watches one stitch: the digest of every preview handed to the engine, the
// check of some of them against a direct decode, and GetProgress polled every
// 100 ms while the stitch runs.
class StitchWatch {
public:
  StitchWatch() : reference_(testsupport::StitchableCaptureBytes()) {
    EXPECT_EQ(reference_.reader().ReadRawFile(), 0);
    TestHooks().previewFed = [this](int lens, const unsigned char* image) {
      digests_.push_back(PreviewDigest(image));
      if (kCheckedLenses.count(lens)) direct_.push_back(IsDirectDecodeOf(reference_.reader(), lens, 1, image));
    };
  }
  ~StitchWatch() { ClearJobTestHooks(); }

  // Runs the stitch on another thread and polls its block until it returns.
  int Run(const unsigned char* block, const std::function<int()>& stitch) {
    auto result = std::async(std::launch::async, stitch);
    while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
      if (block) progress_.push_back(GetProgress(block, 0.0));
    if (block) progress_.push_back(GetProgress(block, 0.0));
    return result.get();
  }

  void ExpectPreviewsOfTheCapture() const {
    ASSERT_EQ(digests_.size(), 25u);
    EXPECT_EQ(std::set<size_t>(digests_.begin(), digests_.end()).size(), 25u) << "one picture per lens";
    EXPECT_EQ(direct_, std::vector<bool>(kCheckedLenses.size(), true));
  }
  void ExpectProgressGrowsToOne() const {
    ASSERT_FALSE(progress_.empty());
    const auto drop = std::is_sorted_until(progress_.begin(), progress_.end());
    EXPECT_TRUE(drop == progress_.end()) << "progress falls from " << *(drop - 1) << " to " << *drop << " at reading "
                                         << (drop - progress_.begin());
    EXPECT_EQ(progress_.back(), 1.0);
  }
  const std::vector<size_t>& digests() const { return digests_; }

private:
  BufferReader reference_;
  std::vector<size_t> digests_;
  std::vector<bool> direct_;
  std::vector<double> progress_;
};

std::vector<unsigned char> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Two file stitches in a row in one process, the second with the status
// file: the same previews and the same status bytes; no temporary file is
// left behind.
TEST(StitchJob, FileStitchTwiceInOneProcess) {
  TestFolder folder("sjfile");
  const std::string name = CaptureName("two");
  {
    std::ofstream out(folder.path() + name + ".ori", std::ios::binary);
    const Bytes& bytes = testsupport::StitchableCaptureBytes();
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  unsigned char block[16] = {};
  std::vector<size_t> first;
  {
    StitchWatch watch;
    DrawSmallPanorama();
    EXPECT_EQ(watch.Run(block, [&] { return StitchFile(folder.path(), name, block); }), 0);
    EXPECT_EQ(std::memcmp(block, kFinishedBlock, 16), 0);
    watch.ExpectPreviewsOfTheCapture();
    watch.ExpectProgressGrowsToOne();
    first = watch.digests();
  }
  {
    StitchWatch watch;
    DrawSmallPanorama();
    EXPECT_EQ(watch.Run(nullptr, [&] { return StitchFile(folder.path(), name, nullptr); }), 0);
    EXPECT_EQ(ReadFileBytes(folder.path() + name + ".DBG"), std::vector<unsigned char>(block, block + 16));
    EXPECT_EQ(watch.digests(), first);
  }
  EXPECT_FALSE(folder.Has(name + ".tmp"));
}

// The download case: the stitch runs while a feeder thread streams the
// capture into the buffer in chunks, with 1, 2 and 4 decode threads.
class StitchJobStreaming : public ::testing::TestWithParam<int> {};

TEST_P(StitchJobStreaming, BufferStitchWhileTheCaptureArrives) {
  TestFolder folder("sjbuf");
  const Bytes& bytes = testsupport::StitchableCaptureBytes();
  BufferReader source(bytes, 0);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    const int64_t chunk = 192 * 1024;
    for (int64_t valid = 0; valid < static_cast<int64_t>(bytes.size()) && !stop;) {
      valid = std::min<int64_t>(valid + chunk, static_cast<int64_t>(bytes.size()));
      UpdateRawFileReader(source.handle(), static_cast<int>(valid));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  unsigned char block[16] = {};
  StitchWatch watch;
  StitchArgs args;
  args.threads = GetParam();
  DrawSmallPanorama();
  const int result =
      watch.Run(block, [&] { return StitchBuffer(source.handle(), folder.path(), CaptureName("sb"), block, args); });
  stop = true;
  feeder.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(std::memcmp(block, kFinishedBlock, 16), 0);
  watch.ExpectPreviewsOfTheCapture();
  watch.ExpectProgressGrowsToOne();
  // hdr_sel 0 of a three-exposure capture selected exposure 1.
  EXPECT_EQ(source.reader().rawImageInfo.hdrSelIdxB, 2);
}

INSTANTIATE_TEST_SUITE_P(DecodeThreads, StitchJobStreaming, ::testing::Values(1, 2, 4));

// Output type 20 writes the previews and stops before the engine.
TEST(StitchJob, PreviewsOnlyStopsBeforeTheEngine) {
  TestFolder folder("sjprev");
  const std::string name = CaptureName("po");
  BufferReader source(testsupport::StitchableCaptureBytes());
  unsigned char block[16] = {};
  StitchArgs args;
  args.outputType = 20;
  EXPECT_EQ(StitchBuffer(source.handle(), folder.path(), name, block, args), 0);
  const unsigned char expected[16] = {0x73, 0xC1, 3, 0, 25};
  EXPECT_EQ(std::memcmp(block, expected, 16), 0);
  EXPECT_EQ(folder.Entries(), std::vector<std::string>({name + "_preview"}));
}

// A previews-only job whose preview folder cannot be made (a file holds its
// name) delivers nothing: it fails with its code in the status block.
TEST(StitchJob, PreviewsOnlyWithoutItsFolderFails) {
  TestFolder folder("sjprevfail");
  const std::string name = CaptureName("pf");
  { std::ofstream(folder.path() + name + "_tmp") << "not a folder"; }
  BufferReader source(testsupport::StitchableCaptureBytes());
  unsigned char block[16] = {};
  StitchArgs args;
  args.outputType = 20;
  EXPECT_EQ(StitchBuffer(source.handle(), folder.path(), name, block, args), LUMISK_PREVIEWS_NOT_WRITTEN);
  EXPECT_EQ(block[3], -LUMISK_PREVIEWS_NOT_WRITTEN);
  EXPECT_EQ(folder.Entries(), std::vector<std::string>({name + "_tmp"}));
}

}  // namespace

namespace {

// Through the whole stitch call on a single-exposure job: image t of the
// temporary file is the lens at processing position t (the driver's order
// is 0, 1, 2, ...), and it is complete in the file before ready byte t
// turns 1.
TEST(StitchJob, FullResolutionImagesFollowTheProcessingOrder) {
  testsupport::OriCapture capture = testsupport::OriCapture::Make();
  constexpr int W = FullResMergeEngine::kWidth, H = FullResMergeEngine::kHeight;
  std::vector<unsigned char> yuv(JpgYuvSize(W, H, 0));
  for (int lens = 0; lens < kOriLensCount; ++lens) {
    capture.Frame(1, lens, 1) = testsupport::GrayPreviewFrame();
    // Full-size grey rising with the lens.
    std::vector<unsigned char> bgr(static_cast<size_t>(W) * H * 3, static_cast<unsigned char>(20 + 9 * lens));
    Bytes jpeg(JpgBufBound(W, H, 0));
    jpeg.resize(static_cast<size_t>(EncodeJpgBuf(jpeg.data(), bgr.data(), yuv.data(), W, H, 0, 90, 0, jpeg.size())));
    capture.Frame(2, lens, 1) = jpeg;
  }
  TestFolder folder("sjorder");
  const std::string name = CaptureName("order");
  ASSERT_TRUE(testsupport::WriteOriFile(folder.path() + name + ".ori", capture));

  std::vector<int> imagesAtMark, stateAtMark, luma;
  TestHooks().beforeFullResMark = [&](int t) {
    const std::string path = LensImageStore::TempFilePath();
    imagesAtMark.push_back(static_cast<int>(std::filesystem::file_size(path) / FullResMergeEngine::kImageSize));
    stateAtMark.push_back(LensImageStore::Instance()->FullResState(t));
    std::vector<unsigned char> image(FullResMergeEngine::kImageSize);
    LensImageStore::Instance()->ReadFromTempFile(t, image.data(), FullResMergeEngine::kImageSize);
    luma.push_back(image[static_cast<size_t>(H / 2) * W + W / 2]);
  };
  unsigned char block[16] = {};
  StitchArgs args;
  args.hdrSel = 0;  // exposure 1 alone
  DrawSmallPanorama();
  EXPECT_EQ(StitchFile(folder.path(), name, block, args), 0);
  ClearJobTestHooks();

  std::vector<int> positions(kOriLensCount);
  for (int t = 0; t < kOriLensCount; ++t) positions[t] = t + 1;
  EXPECT_EQ(imagesAtMark, positions);
  EXPECT_EQ(stateAtMark, std::vector<int>(kOriLensCount, 0));
  ASSERT_EQ(luma.size(), static_cast<size_t>(kOriLensCount));
  EXPECT_TRUE(std::is_sorted(luma.begin(), luma.end()));
  EXPECT_EQ(std::set<int>(luma.begin(), luma.end()).size(), luma.size()) << "one picture per lens";
  EXPECT_FALSE(folder.Has(name + ".tmp"));
}

}  // namespace
