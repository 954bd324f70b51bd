#include "stitch/render/PreHDRProcPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/LensImageStore.h"
#include "stitch/core/LensModel.h"
#include "stitch/core/RawFileReader.h"
#include "stitch/output/JpegCodec.h"
#include "stitch/render/ExposureFactors.h"
#include "stitch/render/FullResMergeEngine.h"
#include "stitch/render/PreHDRProcThread.h"
#include "stitch/render/PreviewHdrMerger.h"
#include "stitch/engine/StitchTables.h"
#include "tests/support/OriWriter.h"
#include "tests/support/StitchableCapture.h"

namespace {

using testsupport::Bytes;
using testsupport::OriCapture;

constexpr int kPreHDRProcPoolW = PreviewHdrMerger::kWidth, kPreHDRProcPoolH = PreviewHdrMerger::kHeight;

// A parsed reader over capture bytes of its own.
class BufferReader {
public:
  explicit BufferReader(Bytes bytes) : bytes_(std::move(bytes)) {
    reader_.SetBufferSource(bytes_.data(), static_cast<int>(bytes_.size()));
    reader_.SetValidLength(static_cast<int>(bytes_.size()));
    EXPECT_EQ(reader_.ReadRawFile(), 0);
  }
  RawFileReader* get() { return &reader_; }

private:
  Bytes bytes_;
  RawFileReader reader_;
};

// A gray picture, or one whose rows alternate between two levels every
// `stripe` rows.
Bytes GrayJpeg(int level, int dark = -1, int stripe = 0) {
  std::vector<uint8_t> rgb(static_cast<size_t>(kPreHDRProcPoolW) * kPreHDRProcPoolH * 3);
  for (int y = 0; y < kPreHDRProcPoolH; ++y) {
    const int v = stripe > 0 && (y / stripe) % 2 == 1 ? dark : level;
    std::fill(rgb.begin() + static_cast<size_t>(y) * kPreHDRProcPoolW * 3, rgb.begin() + static_cast<size_t>(y + 1) * kPreHDRProcPoolW * 3, v);
  }
  return testsupport::EncodeJpegRgb(rgb.data(), kPreHDRProcPoolW, kPreHDRProcPoolH, 90);
}

// The job objects a pool needs: the store, the lens model and colour tables
// built from the capture's records.
class PreHDRProcPoolTest : public ::testing::Test {
protected:
  void SetUp() override {
    const OriCapture defaults = OriCapture::Make();
    std::vector<TagCameraVignetInfo> records = defaults.vignets;
    StitchTables::Instance()->BuildColourCurves(25, 0, 1, records.data(), 10, 0.0);
    LensModel::Instance();
    LensImageStore::Instance()->Reset(25);
  }
  void TearDown() override {
    ClearJobTestHooks();
    LensImageStore::Free();
    LensModel::Release();
    StitchTables::Free();
  }

  // Waits until each of the first n lenses has its preview state.
  static std::vector<int> States(int n, int seconds = 60) {
    LensImageStore& store = *LensImageStore::Instance();
    std::vector<int> states(static_cast<size_t>(n));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (int lens = 0; lens < n; ++lens) {
      while (store.PreviewState(lens) == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      states[lens] = store.PreviewState(lens);
    }
    return states;
  }

  // Three lenses with real previews at exposure 1; lens 1's cut in half when
  // asked.
  static Bytes ThreeLensCapture(bool cutLensOne) {
    OriCapture cap = OriCapture::Make();
    for (int lens = 0; lens < 3; ++lens) cap.Frame(1, lens, 1) = testsupport::MakeTestJpeg(kPreHDRProcPoolW, kPreHDRProcPoolH, 40 + lens, 85);
    if (cutLensOne) cap.Frame(1, 1, 1).resize(cap.Frame(1, 1, 1).size() / 2);
    return testsupport::WriteOri(cap);
  }
};

TEST_F(PreHDRProcPoolTest, WorkerCountIsClampedToOneToFour) {
  RawFileReader reader;
  const int cases[][2] = {{0, 1}, {1, 1}, {-3, 1}, {2, 2}, {4, 4}, {9, 4}};
  for (const auto& c : cases) EXPECT_EQ(PreHDRProcPool(nullptr, &reader, 25, c[0], 900).WorkerCount(), c[1]) << c[0];
}

TEST_F(PreHDRProcPoolTest, NoLensesMeansNoWork) {
  RawFileReader reader;
  PreHDRProcPool pool(nullptr, &reader, 0, 3, 900);
  ASSERT_TRUE(pool.Start(1, 0));
  EXPECT_EQ(pool.SumMedianLevels(), 0);
  for (int i = 0; i < LensImageStore::kStateBytes; ++i) EXPECT_EQ(LensImageStore::Instance()->PreviewState(i), 0);
}

// Each lens's preview is its own selected exposure, decoded and written as
// a direct decode of that frame is.
TEST_F(PreHDRProcPoolTest, SingleExposurePreviewsAreTheLensesFrames) {
  BufferReader reader(testsupport::StitchableCaptureBytes());
  PreHDRProcPool pool(nullptr, reader.get(), 3, 2, 900);
  ASSERT_TRUE(pool.Start(1, 0));
  EXPECT_EQ(States(3), std::vector<int>({1, 1, 1}));
  const int medians = pool.SumMedianLevels();

  PreviewHdrMerger direct;
  std::vector<unsigned char> bgr(3 * kPreHDRProcPoolW * kPreHDRProcPoolH), yuv(3 * kPreHDRProcPoolW * kPreHDRProcPoolH), expected(3 * kPreHDRProcPoolW * kPreHDRProcPoolH);
  for (int lens = 0; lens < 3; ++lens) {
    Bytes jpeg(static_cast<size_t>(reader.get()->GetJpgFileSize(1, lens, 1)));
    ASSERT_TRUE(reader.get()->GetJpgFile(jpeg.data(), 1, lens, 1));
    ASSERT_GE(DecodeJpgBuf(bgr.data(), yuv.data(), jpeg.data(), static_cast<int>(jpeg.size()), kPreHDRProcPoolW, kPreHDRProcPoolH, 1, yuv.size()), 0);
    direct.WriteSingle(expected.data(), bgr.data(), lens);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), LensImageStore::Instance()->GetImageBuffer(lens)))
        << "lens " << lens;
    EXPECT_EQ(pool.BandingLevel(lens), -1);
  }
  EXPECT_EQ(medians, direct.MedianTotal());
}

// A lens that cannot be decoded, or whose worker fails, is marked failed;
// the other worker goes on with the remaining lenses.
TEST_F(PreHDRProcPoolTest, AFailedLensIsMarkedAndTheOthersComplete) {
  {
    BufferReader reader(ThreeLensCapture(true));
    PreHDRProcPool pool(nullptr, reader.get(), 3, 2, 900);
    ASSERT_TRUE(pool.Start(1, 0));
    EXPECT_EQ(States(3), std::vector<int>({1, 2, 1}));
  }
  LensImageStore::Instance()->Reset(25);
  TestHooks().beforePreviewDecode = [](int lens) {
    if (lens == 1) throw std::bad_alloc();
  };
  BufferReader reader(ThreeLensCapture(false));
  PreHDRProcPool pool(nullptr, reader.get(), 3, 2, 900);
  ASSERT_TRUE(pool.Start(1, 0));
  EXPECT_EQ(States(3), std::vector<int>({1, 2, 1}));
}

TEST_F(PreHDRProcPoolTest, AWorkerThatDoesNotStartFailsTheStart) {
  RawFileReader reader;
  TestHooks().failWorkerStart = [](int worker) { return worker == 1; };
  PreHDRProcPool pool(nullptr, &reader, 0, 3, 900);
  EXPECT_FALSE(pool.Start(1, 0));
}

// A three-exposure bracket: every exposure is read and merged, and the
// banding of the off-grid exposure 2 raises the lens's banding level.
TEST_F(PreHDRProcPoolTest, BracketMergeRaisesTheBandingLevel) {
  OriCapture cap = OriCapture::Make(2, 3);
  cap.header.antiFlickerMode = 1;
  cap.header.totalRows0 = 4000;  // flicker period 300 lines
  cap.header.shutterLines0 = 300;
  cap.header.shutterLines1 = 600;
  cap.header.shutterLines2 = 640;  // off the flicker grid
  cap.Frame(1, 0, 0) = GrayJpeg(90);
  cap.Frame(1, 0, 1) = GrayJpeg(120);
  cap.Frame(1, 0, 2) = GrayJpeg(200, 60, 75);
  BufferReader reader(testsupport::WriteOri(cap));
  PreHDRProcPool pool(nullptr, reader.get(), 1, 1, 900);
  ASSERT_TRUE(pool.Start(10, 1));
  EXPECT_EQ(States(1), std::vector<int>({1}));
  pool.SumMedianLevels();
  EXPECT_EQ(pool.BandingLevel(0), 2);
}

// 64-bit FNV-1a of a byte range, chained.
uint64_t Hash(const void* data, size_t size, uint64_t h = 1469598103934665603ull) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// A generated 25-lens capture with three brackets: every lens is merged,
// each hands the engine the records of pairs 0 and 1, and the previews and
// records do not depend on the number of workers.
TEST_F(PreHDRProcPoolTest, ThreeBracketCaptureMergesEveryLensAlikeOnAnyWorkerCount) {
  const Bytes& bytes = testsupport::StitchableCaptureBytes();

  std::vector<uint64_t> first;
  for (int workers : {1, 2, 4}) {
    SCOPED_TRACE(workers);
    LensImageStore::Instance()->Reset(25);
    BufferReader reader(bytes);
    std::unique_ptr<FullResMergeEngine> engine(new FullResMergeEngine());
    PreHDRProcPool pool(engine.get(), reader.get(), 25, workers, 900);
    ASSERT_TRUE(pool.Start(10, 1));
    ASSERT_EQ(States(25, 600), std::vector<int>(25, 1));
    pool.SumMedianLevels();

    std::vector<uint64_t> hashes;
    for (int lens = 0; lens < 25; ++lens) {
      hashes.push_back(Hash(LensImageStore::Instance()->GetImageBuffer(lens), PreviewHdrMerger::kImageSize));
      for (int pair = 0; pair < 3; ++pair) {
        const int slot = FullResMergeEngine::Slot(pair, lens);
        uint64_t h = Hash(engine->CellBytes(slot), FullResMergeEngine::kCells);
        const bool stored = engine->HasRecord(slot);
        for (int t = 0; t < 6; ++t) h = Hash(engine->ToneTable(t, slot), 2 * FullResMergeEngine::kToneTableSize, h);
        for (int block = 0; block < 3; ++block)
          h = Hash(engine->BandBlock(block, slot), 8 * FullResMergeEngine::kBandValues, h);
        h = Hash(engine->NodeGrid(slot), 8 * FullResMergeEngine::kNodeValues, h);
        const FullResMergeEngine::OffsetGrid& grid = engine->Offsets(slot);
        if (grid.values) h = Hash(grid.values.get(), 8 * size_t(3) * grid.plane, h);
        // Pairs 0 and 1 only.
        EXPECT_EQ(stored, pair < 2) << "lens " << lens << " pair " << pair;
        EXPECT_EQ(grid.values != nullptr, pair < 2) << "lens " << lens << " pair " << pair;
        hashes.push_back(h);
      }
    }
    if (first.empty())
      first = hashes;
    else
      EXPECT_EQ(hashes, first);
  }
}

// The bracket previews of a pool with helper threads beside its workers (8
// threads), and of one worker alone, are the bytes of the merger run on the
// lens's decoded exposures in merge order.
TEST_F(PreHDRProcPoolTest, BracketPreviewsAreTheMergersOwnOnOneAndEightThreads) {
  constexpr int kLenses = 3;
  BufferReader reader(testsupport::StitchableCaptureBytes());
  std::vector<std::vector<unsigned char>> expected(kLenses, std::vector<unsigned char>(PreviewHdrMerger::kImageSize));
  PreviewHdrMerger direct;
  direct.SetMergeThreshold(900);
  std::vector<unsigned char> bgr(3 * kPreHDRProcPoolW * kPreHDRProcPoolH), yuv(3 * kPreHDRProcPoolW * kPreHDRProcPoolH);
  for (int lens = 0; lens < kLenses; ++lens) {
    const int order[3] = {1, 2, 0};
    for (int step = 0; step < 3; ++step) {
      const int m = order[step];
      Bytes jpeg(static_cast<size_t>(reader.get()->GetJpgFileSize(1, lens, m)));
      ASSERT_TRUE(reader.get()->GetJpgFile(jpeg.data(), 1, lens, m));
      ASSERT_GE(DecodeJpgBuf(bgr.data(), yuv.data(), jpeg.data(), static_cast<int>(jpeg.size()), kPreHDRProcPoolW, kPreHDRProcPoolH, 1, yuv.size()),
                0);
      const int kind = exposure_factors::KindOf(m, 3, 1);
      if (step == 0)
        direct.AddReference(bgr.data(), lens);
      else if (m > exposure_factors::Reference(3))
        direct.AddExposureAbove(bgr.data(), lens, kind, 1);
      else
        direct.AddExposureBelow(bgr.data(), lens, kind, 1);
    }
    direct.WriteMerged(expected[lens].data(), 1, lens);
  }

  for (int threads : {1, 8}) {
    SCOPED_TRACE(threads);
    LensImageStore::Instance()->Reset(25);
    PreHDRProcPool pool(nullptr, reader.get(), kLenses, threads, 900);
    EXPECT_EQ(pool.Helpers().Helpers(), threads - pool.WorkerCount());
    ASSERT_TRUE(pool.Start(10, 1));
    ASSERT_EQ(States(kLenses, 600), std::vector<int>(kLenses, 1));
    EXPECT_EQ(pool.SumMedianLevels(), direct.MedianTotal());
    for (int lens = 0; lens < kLenses; ++lens)
      EXPECT_TRUE(std::equal(expected[lens].begin(), expected[lens].end(),
                             LensImageStore::Instance()->GetImageBuffer(lens)))
          << "lens " << lens;
  }
}

struct FlickerCase {
  int antiFlicker, hdrMode, totalRows0, shutter0, shutter1, shutter2;
  int limit;
  double period;
};

TEST(PreHDRProcThreadFlicker, BandingLimitAndPeriodFromTheHeader) {
  const double inf = std::numeric_limits<double>::infinity();
  const FlickerCase cases[] = {
      {0, 3, 4000, 310, 640, 700, -1, -1.0},   // no flicker test
      {1, 3, 4000, 300, 600, 900, -1, 300.0},  // every exposure on the 100 Hz grid
      {1, 3, 4000, 300, 600, 640, 2, 300.0},   // 640 lines: 2.133 periods
      {1, 3, 4000, 300, 640, 600, 1, 300.0},
      {1, 3, 4000, 320, 600, 600, 0, 300.0},
      {1, 2, 4000, 300, 640, 640, -1, 300.0},  // hdrMode 2 looks at exposure 0 only
      {2, 3, 4000, 250, 500, 280, 2, 250.0},   // 120 Hz
      {1, 3, 0, 300, 640, 640, -1, inf},       // infinite period: nothing is off the grid
  };
  for (const FlickerCase& c : cases) {
    TagRawImageInfo h{};
    h.antiFlickerMode = c.antiFlicker;
    h.hdrMode = c.hdrMode;
    h.totalRows0 = c.totalRows0;
    h.shutterLines0 = c.shutter0;
    h.shutterLines1 = c.shutter1;
    h.shutterLines2 = c.shutter2;
    int limit;
    double period;
    PreHDRProcThread::FlickerSettings(h, &limit, &period);
    EXPECT_EQ(limit, c.limit) << c.antiFlicker << " " << c.shutter0 << " " << c.shutter1 << " " << c.shutter2;
    EXPECT_EQ(period, c.period);
  }
}

TEST(PreHDRProcThreadFlicker, DetectBandingOnStripedRows) {
  RawFileReader reader;
  reader.rawImageInfo.antiFlickerMode = 1;
  reader.rawImageInfo.totalRows0 = 4000;  // period 300 lines: half period n = 150
  PreHDRProcThread worker(nullptr, &reader, 900);
  std::vector<unsigned char> luma(static_cast<size_t>(kPreHDRProcPoolW) * kPreHDRProcPoolH);
  auto fill = [&](int bright, int dark, int stripe) {
    for (int y = 0; y < kPreHDRProcPoolH; ++y)
      std::fill(luma.begin() + y * kPreHDRProcPoolW, luma.begin() + (y + 1) * kPreHDRProcPoolW, (y / stripe) % 2 ? dark : bright);
  };
  fill(200, 60, 75);  // bright and dark halves of every 150 rows
  EXPECT_TRUE(worker.DetectBanding(luma.data()));
  fill(200, 60, 150);  // a period of 300 rows: at most half the rows of a phase stand out
  EXPECT_FALSE(worker.DetectBanding(luma.data()));
  fill(200, 190, 75);  // too weak a ratio
  EXPECT_FALSE(worker.DetectBanding(luma.data()));
  fill(0, 0, 75);  // black: 0 / 0 counts for nothing
  EXPECT_FALSE(worker.DetectBanding(luma.data()));
}

}  // namespace
