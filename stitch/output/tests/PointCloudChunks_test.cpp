#include "stitch/output/PointCloudChunks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>

#include "stitch/output/PanoFileReading.h"
#include "stitch/output/tests/DepthTestContainers.h"

namespace {

using namespace depthtest;
using panotest::Exists;
using panotest::ReadFile;
using panotest::TempPath;

constexpr double kPointCloudChunksPi = 3.141592653589793;

// The box room's points, decoded once.
DepthModule& RoomModule() {
  static std::unique_ptr<DepthModule> module = DecodeChunk(MakeLidarStream(SparseRoom()).Chunk(), 0);
  return *module;
}

DepthPoint MakePoint(double x, double y, double z) {
  DepthPoint p{};
  p.range = std::sqrt(x * x + y * y + z * z);
  p.longitude = std::atan2(y, x);
  p.polar = std::acos(z / p.range);
  p.next = -1;
  return p;
}

// Appends to a fresh copy of the zoom-level-12 container; the file after.
struct Appended {
  bool result;
  std::string path;
  Bytes file;
  DepthChunks chunks;
};

Appended AppendTo(DepthModule& module, const std::string& name, const PanoramaColours* colours = nullptr) {
  Appended a;
  const std::string tno = PlaceJobContainer(28, name);
  a.result = AppendPointCloudToPno(module, 2, colours);
  a.path = StitchContext::Instance()->outputPath;
  EXPECT_FALSE(Exists(tno));
  EXPECT_EQ(a.path, tno.substr(0, tno.size() - 4) + ".pno");
  a.file = ReadFile(a.path);
  a.chunks = ReadDepthChunks(a.file);
  return a;
}

struct PlanBlock {
  int32_t originX, originY, level0, level1;
  RgbaImage image;
};

PlanBlock ReadPlan(const Appended& a) {
  const uint8_t* p = a.chunks.Payload(a.file, 0xFFD7);
  PlanBlock plan{static_cast<int32_t>(U32(p)), static_cast<int32_t>(U32(p + 4)), static_cast<int32_t>(U32(p + 8)),
                 static_cast<int32_t>(U32(p + 12)), DecodePng(p + 16, a.chunks.Length(0xFFD7) - 16)};
  return plan;
}

TEST(PointCloudChunks, RoomChunksDecodeBackAndTheContainerStillReads) {
  DepthModule& module = RoomModule();
  StitchContext::Instance();
  const Appended a = AppendTo(module, "roomcloud");
  ASSERT_TRUE(a.result);
  std::unique_ptr<PanoFileContents> contents(new PanoFileContents);
  EXPECT_EQ(ReadPanoFile(*contents, a.path.c_str()), kPanoRead);
  ASSERT_TRUE(a.chunks.lidar) << a.chunks.error;
  EXPECT_EQ(a.chunks.Length(0xFFD5), 512u * 20);
  EXPECT_EQ(a.chunks.Length(0xFFD8), 263176u);

  // Every record back to its pixel and code: the pixel lies in the point's
  // direction, the code is its range in 2 mm.
  const uint8_t* index = a.chunks.Payload(a.file, 0xFFD5);
  const uint8_t* data = a.chunks.Payload(a.file, 0xFFD6);
  size_t records = 0, farOff = 0;
  std::vector<std::pair<uint64_t, int>> decoded;
  for (int t = 0; t < 512; ++t) {
    const uint8_t* e = index + 20 * t;
    const int column = U16(e + 2), row = U16(e + 4);
    for (uint32_t k = 0; k < U32(e + 16); k += 4) {
      const uint8_t* r = data + U32(e + 12) + k;
      const int x = column * 512 + r[0] * 2 + (r[2] & 1), y = row * 512 + r[1] * 2 + (r[3] & 1);
      const int d = (r[2] >> 1) | ((r[3] >> 1) << 7);
      decoded.push_back({static_cast<uint64_t>(y) * 16384 + x, d});
      ++records;
    }
  }
  std::vector<std::pair<uint64_t, int>> expected;
  for (const DepthPoint& p : module.Points()) {
    if (!IsSelectedPoint(p, 2)) continue;
    const int x = (static_cast<int>((p.longitude + kPointCloudChunksPi) * 16384 / (2 * kPointCloudChunksPi) + 0.5) + 16384) % 16384;
    const int y = std::min(std::max(static_cast<int>(p.polar * 8192 / kPointCloudChunksPi + 0.5), 0), 8191);
    const int d = static_cast<int>(500 * p.range + 0.5);
    if (std::abs(d - static_cast<int>(500 * RoomDistance(SparseRoom().room, p.longitude, p.polar))) > 30) ++farOff;
    expected.push_back({static_cast<uint64_t>(y) * 16384 + x, d});
  }
  EXPECT_GT(records, 50000u);
  std::sort(decoded.begin(), decoded.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(decoded, expected);
  EXPECT_LT(farOff, records / 20) << "points off the room's walls";

  // The plan: the room's 5.5 m x 5 m at 1 cm with a 6-pixel margin, the
  // camera at its origin.
  const testsupport::SyntheticRoom room = SparseRoom().room;
  const PlanBlock plan = ReadPlan(a);
  ASSERT_GT(plan.image.width, 0);
  EXPECT_NEAR(plan.image.width, 100 * (room.max[1] - room.min[1]) + 12, 3);
  EXPECT_NEAR(plan.image.height, 100 * (room.max[0] - room.min[0]) + 12, 3);
  EXPECT_NEAR(plan.originX, 100 * room.max[1] + 6, 2);
  EXPECT_NEAR(plan.originY, 100 * room.max[0] + 6, 2);
  EXPECT_EQ(plan.level0, 0);
  EXPECT_EQ(plan.level1, 0);
  // Without colours the kept floor points are opaque white, the rest clear.
  size_t white = 0, other = 0;
  for (int y = 0; y < plan.image.height; ++y)
    for (int x = 0; x < plan.image.width; ++x) {
      const uint8_t* px = plan.image.At(x, y);
      if (px[3] == 0) continue;
      (px[0] == 255 && px[1] == 255 && px[2] == 255 && px[3] == 255 ? white : other)++;
    }
  EXPECT_GT(white, 1000u);
  EXPECT_EQ(other, 0u);

  // The grid: the room's distances, every cell filled.
  const uint8_t* grid = a.chunks.Payload(a.file, 0xFFD8);
  EXPECT_EQ(U16(grid), 512);
  EXPECT_EQ(U16(grid + 2), 257);
  std::vector<double> errors;
  for (int j = 8; j <= 248; ++j)
    for (int k = 0; k < 512; ++k) {
      const double value = U16(grid + 8 + 2 * (j * 512 + k)) / 500.0;
      ASSERT_GT(value, 0) << j << " " << k;
      errors.push_back(std::fabs(value - RoomDistance(room, -kPointCloudChunksPi + 2 * kPointCloudChunksPi * k / 512, kPointCloudChunksPi * j / 256)));
    }
  const double median = Percentile(errors, 0.5), p90 = Percentile(errors, 0.9);
  std::printf("depth grid against the room: median %.4f m, 90th percentile %.4f m\n", median, p90);
  EXPECT_LT(median, 0.02);
  EXPECT_LT(p90, 0.15);
}

// The cases of a hand-made point list.
struct CloudCase {
  const char* name;
  std::vector<DepthPoint> points;
  bool levelFlag;
};

TEST(PointCloudChunks, HandMadeCases) {
  DepthModule module;
  StitchContext* context = StitchContext::Instance();

  // No selected point: empty tiles, a 12 x 12 plan at (6, 6), a zero grid.
  {
    DepthPoint invalid = MakePoint(1, 0, 0);
    invalid.flags = kDepthInvalid;
    module.Points() = {invalid};
    const Appended a = AppendTo(module, "empty");
    ASSERT_TRUE(a.result);
    ASSERT_TRUE(a.chunks.lidar) << a.chunks.error;
    for (int t = 0; t < 512; ++t) EXPECT_EQ(U32(a.chunks.Payload(a.file, 0xFFD5) + 20 * t + 16), 0u);
    EXPECT_EQ(a.chunks.Length(0xFFD6), 0u);
    const PlanBlock plan = ReadPlan(a);
    EXPECT_EQ(plan.image.width, 12);
    EXPECT_EQ(plan.image.height, 12);
    EXPECT_EQ(plan.originX, 6);
    EXPECT_EQ(plan.originY, 6);
    EXPECT_GE(a.chunks.Length(0xFFD7), 1040u);  // padded for the readers
    const uint8_t* grid = a.chunks.Payload(a.file, 0xFFD8);
    EXPECT_TRUE(std::all_of(grid + 8, grid + 263176, [](uint8_t b) { return b == 0; }));
  }
  // 40 m: code 16383 in the record and in every grid cell.
  {
    module.Points() = {MakePoint(40, 0, 0)};
    const Appended a = AppendTo(module, "forty");
    ASSERT_TRUE(a.chunks.lidar);
    ASSERT_EQ(a.chunks.Length(0xFFD6), 4u);
    const uint8_t* r = a.chunks.Payload(a.file, 0xFFD6);
    EXPECT_EQ((r[2] >> 1) | ((r[3] >> 1) << 7), 16383);
    const uint8_t* grid = a.chunks.Payload(a.file, 0xFFD8);
    for (int cell = 0; cell < 512 * 257; cell += 997) EXPECT_EQ(U16(grid + 8 + 2 * cell), 16383) << cell;
  }
  // A 50 m room, far wall 45 m, near wall 5 m: clipped on the far side to
  // 40.84 m; with the level flag clear the stored level values follow.
  {
    module.Points() = {MakePoint(45, 0, 0), MakePoint(-5, 0, 0), MakePoint(0, 1, 0), MakePoint(0, -1, 0)};
    context->stitchTemplate.levelledAngles[0] = 1234567;
    context->stitchTemplate.levelledAngles[1] = -7654321;
    const std::string tno = PlaceJobContainer(28, "fifty");
    context->stitchTemplate.levelledAngles[0] = 1234567;
    context->stitchTemplate.levelledAngles[1] = -7654321;
    ASSERT_TRUE(AppendPointCloudToPno(module, 2, nullptr));
    Appended a;
    a.file = ReadFile(context->outputPath);
    a.chunks = ReadDepthChunks(a.file);
    const PlanBlock plan = ReadPlan(a);
    EXPECT_EQ(plan.image.height, 4084 + 12);
    EXPECT_EQ(plan.originY, 3584 + 6);
    EXPECT_EQ(plan.image.width, 200 + 12);
    EXPECT_EQ(plan.originX, 100 + 6);
    EXPECT_EQ(plan.level0, 1234567);
    EXPECT_EQ(plan.level1, -7654321);
  }
  // Level flag set: the header's last eight bytes are zero.
  {
    module.Points() = {MakePoint(2, 0, -1.4), MakePoint(2, 0.5, -1.4)};
    const std::string tno = PlaceJobContainer(28, "levelled");
    context->SetLevelAngles(100, 200, 0);
    context->stitchTemplate.levelledAngles[0] = 55;
    ASSERT_TRUE(AppendPointCloudToPno(module, 2, nullptr));
    Appended a;
    a.file = ReadFile(context->outputPath);
    a.chunks = ReadDepthChunks(a.file);
    const PlanBlock plan = ReadPlan(a);
    EXPECT_EQ(plan.level0, 0);
    EXPECT_EQ(plan.level1, 0);
  }
}

TEST(PointCloudChunks, PlanColoursComeFromThePanoramaAtEachPointsDirection) {
  DepthModule module;
  // Floor points 1.4 m below the camera, 0.5 to 2.5 m away towards +x.
  for (double x = 0.5; x <= 2.5; x += 0.01)
    for (double y = -0.3; y <= 0.3; y += 0.01) module.Points().push_back(MakePoint(x, y, -1.4));
  // Wall points on the horizontal plane span the plan.
  const double walls[][2] = {{3, 1}, {3, -1}, {-0.5, 0}};
  for (const auto& w : walls) module.Points().push_back(MakePoint(w[0], w[1], 0));
  PanoramaColours colours;
  colours.width = 16384;
  colours.height = colours.rows = 8192;
  colours.pixels.reset(static_cast<unsigned char*>(std::calloc(size_t{16384} * 8192 * 3, 1)));
  ASSERT_TRUE(colours.pixels);
  // Rows of polar 2.4 .. 2.6 rad are (blue 10, green 20, red 30); all others
  // black, whose points stay transparent.
  for (int y = static_cast<int>(2.4 * 8192 / kPointCloudChunksPi); y < static_cast<int>(2.6 * 8192 / kPointCloudChunksPi); ++y)
    for (int x = 0; x < 16384; ++x) {
      unsigned char* p = colours.pixels.get() + (static_cast<size_t>(y) * 16384 + x) * 3;
      p[0] = 10;
      p[1] = 20;
      p[2] = 30;
    }
  const Appended a = AppendTo(module, "coloured", &colours);
  const PlanBlock plan = ReadPlan(a);
  size_t coloured = 0, wrong = 0;
  for (int y = 1; y < plan.image.height - 1; ++y)
    for (int x = 1; x < plan.image.width - 1; ++x) {
      const uint8_t* px = plan.image.At(x, y);
      if (px[3] == 0) continue;
      // The plan pixel's point: row originY - 100 x, column originX - 100 y.
      const double wx = (plan.originY - y) / 100.0, wy = (plan.originX - x) / 100.0;
      const double polar = std::acos(-1.4 / std::sqrt(wx * wx + wy * wy + 1.96));
      const bool inBand = polar > 2.41 && polar < 2.59;
      if (px[0] == 30 && px[1] == 20 && px[2] == 10 && px[3] == 255 && inBand) ++coloured;
      else if (!(polar > 2.39 && polar < 2.61)) ++wrong;
    }
  EXPECT_GT(coloured, 1000u);
  EXPECT_EQ(wrong, 0u);
}

TEST(PointCloudChunks, OnlyTheTopZoomLevelTwelveGetsChunks) {
  DepthModule module;
  module.Points() = {MakePoint(2, 0, 0)};
  const std::string tno = PlaceJobContainer(26, "zoomten");
  const Bytes before = ReadFile(tno);
  EXPECT_FALSE(AppendPointCloudToPno(module, 2, nullptr));
  EXPECT_FALSE(Exists(tno));
  EXPECT_EQ(ReadFile(tno.substr(0, tno.size() - 4) + ".pno"), before);

  // A file info that does not read: nothing appended, the name kept.
  const std::string broken = TempPath("broken.tno");
  panotest::WriteFile(broken, Bytes(800, 7));
  StitchContext::Instance()->SetOutputPath(broken.c_str());
  EXPECT_FALSE(AppendPointCloudToPno(module, 2, nullptr));
  EXPECT_EQ(ReadFile(broken), Bytes(800, 7));
}

TEST(PointCloudChunks, AFailedAppendLeavesTheContainerAsItWas) {
  DepthModule& module = RoomModule();
  const std::string tno = PlaceJobContainer(28, "short");
  const Bytes before = ReadFile(tno);
  // The disk takes the container and 5,000 bytes more: the index chunk is
  // cut short.
  struct rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = before.size() + 5000;
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  const bool appended = AppendPointCloudToPno(module, 2, nullptr);
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  EXPECT_FALSE(appended);
  const std::string pno = tno.substr(0, tno.size() - 4) + ".pno";
  EXPECT_EQ(StitchContext::Instance()->outputPath, pno);
  EXPECT_EQ(ReadFile(pno), before);
}

TEST(PointCloudChunks, DepthCodesAndGapFilling) {
  const struct {
    double range;
    uint16_t code;
  } codes[] = {{0, 0}, {0.0009, 0}, {0.001, 1}, {1.0, 500}, {1.0011, 501}, {32.765, 16383}, {32.766, 16383}, {40, 16383}};
  for (const auto& c : codes) EXPECT_EQ(CloudDepthCode(c.range), c.code) << c.range;

  // One filled cell in a 5 x 3 grid: rows only fills its row across the
  // wrap, then the full neighbourhood fills the rest; cells filled in a pass
  // feed only the next.
  std::vector<double> values(15, 0), weights(15, 0);
  values[5] = 2.0;  // row 1, column 0
  weights[5] = 1;
  values[8] = 4.0;  // row 1, column 3
  weights[8] = 1;
  FillGridGaps(values.data(), weights.data(), 5, 3, true);
  EXPECT_DOUBLE_EQ(values[9], 3.0);   // column 4: between column 3 and column 0 across the wrap
  EXPECT_DOUBLE_EQ(values[6], 2.0);   // column 1: from column 0; column 2 was not filled before
  EXPECT_DOUBLE_EQ(values[7], 4.0);   // column 2: from column 3; column 1 was filled in the same pass
  EXPECT_EQ(weights[0], 0);           // other rows untouched
  FillGridGaps(values.data(), weights.data(), 5, 3, false);
  for (int k = 0; k < 15; ++k) EXPECT_GT(weights[k], 1e-9) << k;
  EXPECT_DOUBLE_EQ(values[0], (2.0 + 2.0 + 3.0) / 3);  // row 1, columns 4, 0, 1
}

}  // namespace
