#include "stitch/render/PreprocessThread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/LensImageStore.h"
#include "stitch/core/LensModel.h"
#include "stitch/core/RawFileReader.h"
#include "stitch/core/StitchContext.h"
#include "stitch/output/JpegCodec.h"
#include "stitch/render/FullResMergeEngine.h"
#include "stitch/render/tests/FullResMergeInputs.h"
#include "stitch/engine/StitchTables.h"
#include "tests/support/OriWriter.h"

namespace {

using Engine = FullResMergeEngine;
using testsupport::Bytes;
constexpr int kPreprocessThreadW = Engine::kWidth, kPreprocessThreadH = Engine::kHeight;
constexpr int kGoCount = 4;
constexpr int kExposure = 1;
// The dot of lens 3's frame: a 6 x 6 white square in grey 100.
constexpr int kDotX = 1000, kDotY = 800;

// A full-size JPEG of one grey level (and a white dot when asked), 4:2:0
// unless fullChroma.
Bytes FullSizeJpeg(unsigned char level, bool dot = false, int fullChroma = 0) {
  std::vector<unsigned char> bgr(static_cast<size_t>(kPreprocessThreadW) * kPreprocessThreadH * 3, level);
  if (dot)
    for (int y = kDotY; y < kDotY + 6; ++y)
      std::fill_n(bgr.begin() + (static_cast<size_t>(y) * kPreprocessThreadW + kDotX) * 3, 18, 255);
  std::vector<unsigned char> yuv(JpgYuvSize(kPreprocessThreadW, kPreprocessThreadH, fullChroma));
  Bytes jpeg(JpgBufBound(kPreprocessThreadW, kPreprocessThreadH, fullChroma));
  const int n = EncodeJpgBuf(jpeg.data(), bgr.data(), yuv.data(), kPreprocessThreadW, kPreprocessThreadH, fullChroma, 95, 0, jpeg.size());
  jpeg.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return jpeg;
}

// The capture of the tests: lenses 0..3 carry full-size frames of exposure
// 1, grey 40 + 50 x lens (lens 3 with the dot).
const testsupport::OriCapture& BaseCapture() {
  static const testsupport::OriCapture capture = [] {
    testsupport::OriCapture c = testsupport::OriCapture::Make();
    for (int lens = 0; lens < kGoCount; ++lens)
      c.Frame(2, lens, kExposure) = FullSizeJpeg(static_cast<unsigned char>(40 + 50 * lens), lens == 3);
    return c;
  }();
  return capture;
}

// Exposes the stop request to the tests, which call Run on their own thread.
class TestThread : public PreprocessThread {
public:
  using PreprocessThread::PreprocessThread;
  void RequestStop() { stopFlag = true; }
};

class PreprocessThreadTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    StitchTables::Free();
    std::vector<TagCameraVignetInfo> records;
    for (int i = 0; i < 25; ++i) records.push_back(testsupport::OriCapture::DefaultVignet(i));
    StitchTables::Instance()->BuildColourCurves(25, 0, 1, records.data(), 10, 1.25);
  }
  static void TearDownTestSuite() { StitchTables::Free(); }

  void SetUp() override {
    folder_ = ::testing::TempDir() + "preprocess" + std::to_string(getpid()) + "/";
    std::filesystem::create_directories(folder_);
    LensImageStore::Instance()->Reset(kGoCount);
    StitchContext& context = *StitchContext::Instance();
    context.SetOutputPath((folder_ + "pano.pno").c_str());
    const int order[3] = {2, 0, 1};
    context.SetLensOrder(3, order);
  }
  void TearDown() override {
    ClearJobTestHooks();
    LensImageStore::Instance()->RemoveTempFile();
    LensImageStore::Free();
    StitchContext::Free();
    std::filesystem::remove_all(folder_);
  }

  // Opens the capture (written from `capture`) in file mode.
  void Open(const testsupport::OriCapture& capture) {
    const std::string path = folder_ + "shot.ori";
    ASSERT_TRUE(testsupport::WriteOriFile(path, capture));
    reader_.reset(new RawFileReader());
    reader_->SetFileSource(path.c_str());
    ASSERT_EQ(reader_->ReadRawFile(), 0);
  }
  std::unique_ptr<TestThread> Thread(int positions) {
    auto thread = std::make_unique<TestThread>(std::make_unique<Engine>(), reader_.get(), &spots_, kGoCount, positions);
    thread->mergeMode = 0;
    thread->exposureIndex = kExposure;
    return thread;
  }
  static void Go() { LensImageStore::Instance()->SetGoMark(); }
  static void AwaitEnd(const PreprocessThread& thread) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (thread.IsRunning() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  static std::vector<int> States(int n) {
    std::vector<int> states;
    for (int i = 0; i < n; ++i) states.push_back(LensImageStore::Instance()->FullResState(i));
    return states;
  }
  static std::vector<unsigned char> Image(int t) {
    std::vector<unsigned char> image(Engine::kImageSize);
    LensImageStore::Instance()->ReadFromTempFile(t, image.data(), Engine::kImageSize);
    return image;
  }
  // Luma high byte at a picture position of an image (rows bottom-up).
  static int LumaAt(const std::vector<unsigned char>& image, int x, int pictureRow) {
    return image[static_cast<size_t>(kPreprocessThreadH - 1 - pictureRow) * kPreprocessThreadW + x];
  }

  std::string folder_;
  std::unique_ptr<RawFileReader> reader_;
  std::vector<SpotEntry> spots_;
};

// Image t is the lens at processing position t, complete in the file before
// ready byte t turns 1.
TEST_F(PreprocessThreadTest, AppendsEachPositionBeforeMarkingItReady) {
  Open(BaseCapture());
  std::vector<int> luma, sizeAtMark, stateAtMark;
  TestHooks().beforeFullResMark = [&](int t) {
    sizeAtMark.push_back(static_cast<int>(std::filesystem::file_size(LensImageStore::TempFilePath()) / Engine::kImageSize));
    stateAtMark.push_back(LensImageStore::Instance()->FullResState(t));
    luma.push_back(LumaAt(Image(t), 1500, 1200));
  };
  auto thread = Thread(3);
  ASSERT_TRUE(thread->CreateThread());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(States(3), std::vector<int>({0, 0, 0}));
  Go();
  AwaitEnd(*thread);
  EXPECT_EQ(States(4), std::vector<int>({1, 1, 1, 0}));
  EXPECT_EQ(sizeAtMark, std::vector<int>({1, 2, 3}));
  EXPECT_EQ(stateAtMark, std::vector<int>({0, 0, 0}));
  // Order 2, 0, 1 of lenses whose grey rises with the lens.
  ASSERT_EQ(luma.size(), 3u);
  EXPECT_GT(luma[0], luma[2]);
  EXPECT_GT(luma[2], luma[1]);
  EXPECT_EQ(LumaAt(Image(0), 1500, 1200), luma[0]);
}

TEST_F(PreprocessThreadTest, StopBeforeTheGoMarkReturnsMinus100) {
  Open(BaseCapture());
  auto thread = Thread(3);
  thread->RequestStop();
  EXPECT_EQ(thread->Run(), PreprocessThread::kStopped);
  EXPECT_EQ(States(3), std::vector<int>({0, 0, 0}));
  EXPECT_FALSE(std::filesystem::exists(LensImageStore::TempFilePath()));
}

TEST_F(PreprocessThreadTest, StopInTheLensLoopLeavesLaterPositionsWaiting) {
  Open(BaseCapture());
  auto thread = Thread(3);
  TestHooks().beforeFullResMark = [&](int) { thread->RequestStop(); };
  Go();
  EXPECT_EQ(thread->Run(), 0);
  EXPECT_EQ(States(3), std::vector<int>({1, 0, 0}));
}

struct FailureCase {
  const char* name;
  std::function<void(testsupport::OriCapture&)> breakCapture;
  std::function<void(RawFileReader&)> breakReader;
  std::vector<int> states;  // of positions 0..2 (lenses 2, 0, 1)
};

class PreprocessFailureTest : public PreprocessThreadTest, public ::testing::WithParamInterface<FailureCase> {};

// A lens whose image cannot be made marks its position, and every later
// one, failed; positions before it stay ready.
TEST_P(PreprocessFailureTest, MarksTheFailedPositionAndTheRest) {
  const FailureCase& c = GetParam();
  testsupport::OriCapture capture = BaseCapture();
  if (c.breakCapture) c.breakCapture(capture);
  Open(capture);
  if (c.breakReader) c.breakReader(*reader_);
  Go();
  EXPECT_EQ(Thread(3)->Run(), 0);
  EXPECT_EQ(States(3), c.states);
}

Bytes& LensZeroFrame(testsupport::OriCapture& c) { return c.Frame(2, 0, kExposure); }

INSTANTIATE_TEST_SUITE_P(
    Cases, PreprocessFailureTest,
    ::testing::Values(
        FailureCase{"Missing", [](testsupport::OriCapture& c) { LensZeroFrame(c).clear(); }, nullptr, {1, 2, 2}},
        FailureCase{"Truncated",
                    [](testsupport::OriCapture& c) { LensZeroFrame(c).resize(LensZeroFrame(c).size() / 2); },
                    nullptr,
                    {1, 2, 2}},
        FailureCase{"Garbage",
                    [](testsupport::OriCapture& c) { std::fill(LensZeroFrame(c).begin(), LensZeroFrame(c).end(), 7); },
                    nullptr,
                    {1, 2, 2}},
        FailureCase{"WrongSize",
                    [](testsupport::OriCapture& c) { LensZeroFrame(c) = testsupport::OriCapture::DefaultFrame(2, 0, 1); },
                    nullptr,
                    {1, 2, 2}},
        FailureCase{"NotSubsampled",
                    [](testsupport::OriCapture& c) { LensZeroFrame(c) = FullSizeJpeg(90, false, 1); }, nullptr,
                    {1, 2, 2}},
        FailureCase{"NegativeLargestSize", nullptr, [](RawFileReader& r) { r.largestFrameSize = -5; }, {2, 2, 2}},
        FailureCase{"AbsurdLargestSize", nullptr, [](RawFileReader& r) { r.largestFrameSize = 2000000000; },
                    {2, 2, 2}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// An exception on the thread fails the position it was working on and every
// later one; nothing leaves the thread.
TEST_F(PreprocessThreadTest, AnExceptionFailsTheCurrentAndLaterPositions) {
  Open(BaseCapture());
  TestHooks().beforeFullResMark = [](int t) {
    if (t == 1) throw std::runtime_error("no memory for the full frames");
  };
  Go();
  auto thread = Thread(3);
  ASSERT_TRUE(thread->CreateThread());
  AwaitEnd(*thread);
  EXPECT_EQ(States(3), std::vector<int>({1, 2, 2}));
}

// An append that cannot reach the file fails the position.
TEST_F(PreprocessThreadTest, AnAppendThatFailsMarksThePositionFailed) {
  Open(BaseCapture());
  StitchContext::Instance()->SetOutputPath((folder_ + "missing/pano.pno").c_str());
  Go();
  EXPECT_EQ(Thread(3)->Run(), 0);
  EXPECT_EQ(States(3), std::vector<int>({2, 2, 2}));
}

struct SpotCase {
  const char* name;
  SpotEntry spot;
  bool patched;
};

class SpotSelectionTest : public PreprocessThreadTest, public ::testing::WithParamInterface<SpotCase> {};

// Only the entries of the decoded lens and exposure, below goCount and the
// exposure count, patch the frame.
TEST_P(SpotSelectionTest, PatchesOnlyItsLensAndExposure) {
  Open(BaseCapture());
  const int order[1] = {3};
  StitchContext::Instance()->SetLensOrder(1, order);
  spots_ = {SpotEntry{1, 1, 24, 9, 8 * 1003, 8 * 803}, GetParam().spot};
  Go();
  ASSERT_EQ(Thread(1)->Run(), 0);
  ASSERT_EQ(States(1), std::vector<int>({1}));
  const std::vector<unsigned char> image = Image(0);
  const int background = LumaAt(image, 1100, 700);
  const int dot = LumaAt(image, kDotX + 3, kDotY + 3);
  if (GetParam().patched)
    EXPECT_NEAR(dot, background, 2);
  else
    EXPECT_GT(dot, background + 40);
}

INSTANTIATE_TEST_SUITE_P(
    Spots, SpotSelectionTest,
    ::testing::Values(SpotCase{"OwnLensAndExposure", {3, 1, 24, 9, 8 * 1003, 8 * 803}, true},
                      SpotCase{"OtherExposure", {3, 0, 24, 9, 8 * 1003, 8 * 803}, false},
                      SpotCase{"OtherLens", {2, 1, 24, 9, 8 * 1003, 8 * 803}, false},
                      SpotCase{"LensAtGoCount", {kGoCount, 1, 24, 9, 8 * 1003, 8 * 803}, false},
                      SpotCase{"ExposurePastTheCount", {3, 3, 24, 9, 8 * 1003, 8 * 803}, false}),
    [](const ::testing::TestParamInfo<SpotCase>& info) { return std::string(info.param.name); });

// A small 4:2:0 frame of a smooth ramp.
std::vector<unsigned char> RampFrame(int w, int h) {
  std::vector<unsigned char> frame(static_cast<size_t>(w) * h * 3 / 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) frame[static_cast<size_t>(y) * w + x] = static_cast<unsigned char>(60 + x + y);
  for (int i = w * h; i < static_cast<int>(frame.size()); ++i) frame[i] = static_cast<unsigned char>(100 + i % 7);
  return frame;
}

// The square around a spot is cleared and refilled from its rim: a bright
// dot inside is gone, nothing outside the squares changes.
TEST_F(PreprocessThreadTest, PatchingRefillsTheSquareFromItsRim) {
  constexpr int w = 64, h = 48;
  std::vector<unsigned char> frame = RampFrame(w, h);
  const std::vector<unsigned char> before = frame;
  frame[20 * w + 30] = 255;
  spots_ = {SpotEntry{0, 0, 8, 1, 8 * 30, 8 * 20}};
  const std::vector<unsigned char> dotted = frame;
  auto thread = Thread(1);
  thread->PatchSpots(frame.data(), {0}, w, h);
  // Luma square: r = 1, rows 17..23, columns 27..33.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t at = static_cast<size_t>(y) * w + x;
      if (y >= 17 && y <= 23 && x >= 27 && x <= 33)
        EXPECT_NEAR(frame[at], before[at], 4) << x << "," << y;
      else
        EXPECT_EQ(frame[at], dotted[at]) << x << "," << y;
    }
  // Chroma square: r2 = 2 around (15, 10).
  const size_t u = static_cast<size_t>(w) * h, v = u + w * h / 4;
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x) {
      const size_t at = static_cast<size_t>(y) * (w / 2) + x;
      if (y < 8 || y > 12 || x < 13 || x > 17) {
        EXPECT_EQ(frame[u + at], dotted[u + at]);
        EXPECT_EQ(frame[v + at], dotted[v + at]);
      } else {
        EXPECT_NE(frame[u + at], 0);
        EXPECT_GE(frame[v + at], 100);
        EXPECT_LE(frame[v + at], 106);
      }
    }
}

// Size 0 at (0, 0): rows and columns 0..2 of Y, 0..1 of the chroma planes.
TEST_F(PreprocessThreadTest, SpotOfSizeZeroAtTheCorner) {
  constexpr int w = 16, h = 12;
  std::vector<unsigned char> frame = RampFrame(w, h);
  const std::vector<unsigned char> before = frame;
  spots_ = {SpotEntry{0, 0, 0, 1, 0, 0}};
  Thread(1)->PatchSpots(frame.data(), {0}, w, h);
  int changedLuma = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t at = static_cast<size_t>(y) * w + x;
      if (x > 2 || y > 2) EXPECT_EQ(frame[at], before[at]);
      else {
        EXPECT_NE(frame[at], 0);
        changedLuma += frame[at] != before[at];
      }
    }
  EXPECT_GT(changedLuma, 0);
  const size_t u = static_cast<size_t>(w) * h;
  for (int y = 0; y < h / 2; ++y)
    for (int x = 0; x < w / 2; ++x)
      if (x > 1 || y > 1) EXPECT_EQ(frame[u + y * (w / 2) + x], before[u + y * (w / 2) + x]);
      else EXPECT_NE(frame[u + y * (w / 2) + x], 0);
}

// A square whose rim holds nothing but zeros: the refill ends, the zeros
// stay.
TEST_F(PreprocessThreadTest, RefillEndsWhenTheRimIsEmpty) {
  constexpr int w = 16, h = 12;
  std::vector<unsigned char> frame(static_cast<size_t>(w) * h * 3 / 2, 0);
  frame[5 * w + 5] = 200;
  spots_ = {SpotEntry{0, 0, 0, 1, 8 * 5, 8 * 5}};
  Thread(1)->PatchSpots(frame.data(), {0}, w, h);
  EXPECT_EQ(frame[5 * w + 5], 0);
}

}  // namespace

namespace {

// Banding: level 0 merges exposures 2 and 1 and finishes the lens without
// reading exposure 0, level 1 merges exposure 2 alone (exposure 1 is not in
// the capture); a level that would
// skip every exposure still merges exposure 2, so the lens shows its own
// frame and not the accumulators of the lens before. Exposures not merged
// are missing from the capture: reading one would fail the lens.
TEST_F(PreprocessThreadTest, BandingLevelsSkipTheDarkerExposures) {
  testsupport::OriCapture capture = testsupport::OriCapture::Make();
  capture.Frame(2, 0, 2) = FullSizeJpeg(200);
  capture.Frame(2, 0, 1) = FullSizeJpeg(120);
  capture.Frame(2, 1, 2) = FullSizeJpeg(200);
  capture.Frame(2, 2, 2) = FullSizeJpeg(140);
  Open(capture);
  const int order[3] = {0, 1, 2};
  StitchContext::Instance()->SetLensOrder(3, order);
  auto engine = std::make_unique<Engine>();
  // Lens 0 takes every cell from exposure 1 (black if exposure 1 were not
  // merged), lenses 1 and 2 from exposure 2.
  const std::vector<unsigned char> fromMiddle = testrecords::NeutralRecord(136), record = testrecords::NeutralRecord(0);
  for (int lens = 0; lens < 3; ++lens)
    for (int pair = 0; pair < 2; ++pair) engine->StoreMergeParams((lens == 0 ? fromMiddle : record).data(), pair, lens);
  TestThread thread(std::move(engine), reader_.get(), &spots_, kGoCount, 3);
  thread.mergeMode = 1;
  thread.bandingLevels[0] = 0;
  thread.bandingLevels[1] = 1;
  thread.bandingLevels[2] = 7;
  ASSERT_TRUE(thread.CreateThread());
  Go();
  AwaitEnd(thread);
  ASSERT_EQ(States(3), std::vector<int>({1, 1, 1}));
  const int first = LumaAt(Image(0), 1500, 1200), second = LumaAt(Image(1), 1500, 1200);
  const int third = LumaAt(Image(2), 1500, 1200);
  EXPECT_GT(first, 10);
  EXPECT_GT(second, third + 10);
  EXPECT_GT(third, 3);

  // Without the banding level the missing exposure 0 fails the lens.
  LensImageStore::Instance()->Reset(kGoCount);
  auto again = std::make_unique<Engine>();
  for (int pair = 0; pair < 2; ++pair) again->StoreMergeParams(record.data(), pair, 0);
  TestThread unbanded(std::move(again), reader_.get(), &spots_, kGoCount, 1);
  unbanded.mergeMode = 1;
  ASSERT_TRUE(unbanded.CreateThread());
  Go();
  AwaitEnd(unbanded);
  EXPECT_EQ(States(1), std::vector<int>({LensImageStore::kFullResFailed}));
}

}  // namespace
