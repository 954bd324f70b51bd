// The cloud view's file handling without GL: the loading checks, the
// decoding, the thinned set, the pixel of a point, the selection and the
// rewrite.
#include "apps/quillane/PointCloudData.h"

#include <gtest/gtest.h>

#include <QFile>

#include <climits>
#include <csignal>
#include <functional>
#include <string>
#include <sys/resource.h>

#include "tests/support/CloudFileWriter.h"

namespace {

using testsupport::CloudFilePoint;
using testsupport::CloudFileContents;

constexpr double kPi = 3.141592653589793;

std::string TempPath(const std::string& name) { return ::testing::TempDir() + "/" + name; }

// An unreadable file gives an empty vector, so a comparison with expected file bytes fails instead
// of crashing.
std::vector<uint8_t> ReadAll(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = file.readAll();
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// The values 300 and 1000 don't fit in one byte, so a reader that dropped or swapped the bytes of
// a 16-bit coordinate would show up. At 9 bytes a point (three 16-bit coordinates and three colour
// bytes) the data takes 27 bytes.
CloudFileContents ThreePoints() {
  CloudFileContents cloud;
  cloud.points = {{10, 20, 30, 1, 2, 3}, {300, 4, 5, 40, 50, 60}, {49, 49, 1000, 200, 100, 0}};
  return cloud;
}

// Writes the cloud to a temporary file and reads it back into data. Calls without a name share one
// path and overwrite each other's file. The write is checked with EXPECT because ASSERT macros
// can't be used in a function that returns a value.
CloudLoadResult Load(const CloudFileContents& cloud, PointCloudData* data, const std::string& name = "cloud.tmp") {
  const std::string path = TempPath(name);
  EXPECT_TRUE(testsupport::WriteCloudFile(path, cloud));
  return ReadCloudFile(QString::fromStdString(path), data);
}

struct LoadCase {
  const char* name;
  // Applied to a fresh ThreePoints cloud, so no case sees the changes of another.
  std::function<void(CloudFileContents&)> change;
  CloudLoadResult expected;
};

// Two relations are tested apart: the data size field must be 9 times the count, and the file must
// be as long as the header and that field say. With a count of 4 and 27 bytes of data the first
// fails; with the field also raised to 36 the first holds and the second fails.
TEST(CloudFileLoad, ChecksTheHeaderTable) {
  const LoadCase cases[] = {
      {"three points", [](CloudFileContents&) {}, CloudLoadResult::kOk},
      {"no points, 56 bytes", [](CloudFileContents& s) { s.points.clear(); }, CloudLoadResult::kOk},
      {"a byte too many", [](CloudFileContents& s) { s.trailing = 1; }, CloudLoadResult::kSizeMismatch},
      {"one point more counted, data as written",
       [](CloudFileContents& s) { s.setCount = true, s.count = 4; }, CloudLoadResult::kDataSizeField},
      {"data size and file size one beyond 9n",
       [](CloudFileContents& s) { s.setDataSize = true, s.dataSize = 28, s.trailing = 1; },
       CloudLoadResult::kDataSizeField},
      {"both size fields for a point that is missing",
       [](CloudFileContents& s) { s.setCount = true, s.count = 4, s.setDataSize = true, s.dataSize = 36; },
       CloudLoadResult::kSizeMismatch},
      // 9 * 0x1C71C71D is 5 in 32 bits.
      {"9n beyond 32 bits",
       [](CloudFileContents& s) {
         s.points.clear();
         // The fields and the five trailing bytes agree with the wrapped product, so a 32-bit
         // multiplication would let this file through with a count of 477218589. Only a wider
         // product, 4294967301, differs from the data size of 5.
         s.setCount = true, s.count = 0x1C71C71D, s.setDataSize = true, s.dataSize = 5, s.trailing = 5;
       },
       CloudLoadResult::kDataSizeField},
      {"divisor 0", [](CloudFileContents& s) { s.divisor = 0; }, CloudLoadResult::kBadScale},
      {"divisor 101", [](CloudFileContents& s) { s.divisor = 101; }, CloudLoadResult::kBadScale},
      {"divisor 100", [](CloudFileContents& s) { s.divisor = 100; }, CloudLoadResult::kOk},
      {"cell resolution 0", [](CloudFileContents& s) { s.cellResolution = 0; }, CloudLoadResult::kBadScale},
      {"height resolution 0", [](CloudFileContents& s) { s.heightResolution = 0; }, CloudLoadResult::kBadScale},
      {"huge plan", [](CloudFileContents& s) { s.planWidth = s.planHeight = 0xFFFFFFFFu; }, CloudLoadResult::kOk},
  };
  for (const LoadCase& c : cases) {
    CloudFileContents cloud = ThreePoints();
    c.change(cloud);
    PointCloudData data;
    // A marker value: a refused load has to leave the caller's data as it was, and 77 is the count
    // of no case here.
    data.header.pointCount = 77;
    EXPECT_EQ(Load(cloud, &data), c.expected) << c.name;
    if (c.expected == CloudLoadResult::kOk)
      EXPECT_EQ(data.planes.size(), 9u * cloud.points.size()) << c.name;
    else
      EXPECT_EQ(data.header.pointCount, 77u) << c.name << ": the data was changed";
  }
}

TEST(CloudFileLoad, RefusesShortAndMissingFiles) {
  std::vector<uint8_t> bytes = testsupport::CloudFileBytes(ThreePoints());
  const std::string path = TempPath("short.tmp");
  PointCloudData data;
  // An empty file, one byte less than the 56-byte header, and a full header whose point data lacks
  // its last byte.
  for (size_t size : {size_t{0}, size_t{55}, bytes.size() - 1}) {
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(size));
    // Closing writes out QFile's buffer; the reader opens the same path next and must find all the
    // bytes.
    file.close();
    EXPECT_EQ(ReadCloudFile(QString::fromStdString(path), &data),
              size < 56 ? CloudLoadResult::kShortHeader : CloudLoadResult::kSizeMismatch)
        << size;
  }
  EXPECT_EQ(ReadCloudFile(QString::fromStdString(TempPath("none.tmp")), &data), CloudLoadResult::kCannotOpen);
}

TEST(CloudFileDecode, CoordinatesAndColours) {
  CloudFileContents cloud = ThreePoints();
  // Origins count in ten-thousandths of a unit and are subtracted, so 12345 moves x by -1.2345 and
  // -20000 moves y by +2.0.
  cloud.originX = 12345;
  cloud.originY = -20000;
  cloud.originZ = 7;
  cloud.divisor = 3;  // 100 / 3 = 33: s = 5 * 33, t = 3 * 33
  PointCloudData data;
  ASSERT_EQ(Load(cloud, &data), CloudLoadResult::kOk);
  EXPECT_EQ(data.header.pixelScale, 165.0);
  EXPECT_EQ(data.header.heightScale, 99.0);
  const std::vector<float> v = DecodeCloudVertices(data);
  ASSERT_EQ(v.size(), 18u);
  for (size_t i = 0; i < 3; ++i) {
    const CloudFilePoint& p = cloud.points[i];
    const float* f = &v[i * 6];
    // The half puts the point in the middle of its cell. For the first point x is 10.5 / 165 -
    // 1.2345, about -1.1709.
    EXPECT_FLOAT_EQ(f[0], static_cast<float>((p.x + 0.5) / 165 - 1.2345)) << i;
    EXPECT_FLOAT_EQ(f[1], static_cast<float>((p.y + 0.5) / 165 + 2.0)) << i;
    EXPECT_FLOAT_EQ(f[2], static_cast<float>((p.z + 0.5) / 99 - 0.0007)) << i;
    EXPECT_FLOAT_EQ(f[3], p.red / 255.0f) << i;
    EXPECT_FLOAT_EQ(f[4], p.green / 255.0f) << i;
    EXPECT_FLOAT_EQ(f[5], p.blue / 255.0f) << i;
  }
}

// A sample is an x, y pair; z plays no part in it. The indices 0 to 5 share (7, 9), so 5 is one
// too many, and so is 8 later on. 7 and 9 lie outside the grid, which leaves 0 to 4, 6 and 10 in
// file order.
TEST(CloudThinning, KeepsTheFirstFivePointsOfEverySample) {
  CloudFileContents cloud;  // grid 50 x 50 samples
  for (int k = 0; k < 6; ++k) cloud.points.push_back({7, 9, static_cast<uint16_t>(k), 0, 0, 0});
  cloud.points.push_back({9, 7, 0, 0, 0, 0});    // another sample
  cloud.points.push_back({50, 3, 0, 0, 0, 0});   // beyond the grid's width
  cloud.points.push_back({7, 9, 99, 0, 0, 0});   // the sample is full
  cloud.points.push_back({3, 50, 0, 0, 0, 0});   // beyond its height
  cloud.points.push_back({49, 49, 0, 0, 0, 0});  // its last sample
  PointCloudData data;
  ASSERT_EQ(Load(cloud, &data), CloudLoadResult::kOk);
  EXPECT_EQ(ThinCloudPoints(data), (std::vector<uint32_t>{0, 1, 2, 3, 4, 6, 10}));
  // Decoding doesn't thin: all 11 points come back, six floats each, even those outside the grid.
  // The thinned indices therefore index straight into this array.
  EXPECT_EQ(DecodeCloudVertices(data).size(), 11u * 6);
  const std::vector<float> all = DecodeCloudVertices(data);
  // Point 1 takes the floats 6 to 11 and point 6 the floats 36 to 41.
  std::vector<float> expected(all.begin() + 6, all.begin() + 12);
  expected.insert(expected.end(), all.begin() + 36, all.begin() + 42);
  EXPECT_EQ(GatherVertices(all, {1, 6}), expected);
}

// A plan far larger than a grid held in memory thins the same way, with
// samples up to the 16-bit limit.
TEST(CloudThinning, LargePlansThinTheSame) {
  for (uint32_t plan : {100u, 0x40000000u}) {
    CloudFileContents cloud;
    cloud.planWidth = cloud.planHeight = plan;  // 500 or 5 * 2^30 samples across
    // Seven rounds of the same four samples, so index i belongs to sample i % 4 and round i / 4.
    // The first five rounds, indices 0 to 19, fill each sample, and 20 to 27 must go. In the
    // smaller plan the third sample, 65535, is outside the 500 across, hence the test for i % 4 ==
    // 2.
    for (int k = 0; k < 7; ++k) {
      cloud.points.push_back({7, 9, 0, 0, 0, 0});
      cloud.points.push_back({499, 499, 0, 0, 0, 0});
      cloud.points.push_back({65535, 65535, 0, 0, 0, 0});
      cloud.points.push_back({9, 7, 0, 0, 0, 0});
    }
    PointCloudData data;
    ASSERT_EQ(Load(cloud, &data), CloudLoadResult::kOk);
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < 20; ++i)
      if (plan > 100 || i % 4 != 2) expected.push_back(i);
    EXPECT_EQ(ThinCloudPoints(data), expected) << plan;
  }
}

TEST(CloudPixel, ParallelProjectionOfTheView) {
  CloudViewPose pose;
  pose.width = 400;
  pose.height = 300;
  pose.zoom = 0.5;
  pose.pixelScale = 50;  // 25 pixels a unit
  pose.centerX = 1;
  pose.centerY = 2;
  // The view's centre (1, 2) falls on the window's middle (200, 150). A point 2 units away moves
  // 50 pixels, and at tilt 0 its z has no effect. The last case would land far beyond the int
  // range: its row must stop at INT_MAX, as converting such a double directly is undefined.
  struct Case {
    double yaw, tilt;
    CloudPoint point;
    QPoint pixel;
  };
  // At yaw 0 cloud x runs up the screen and y to the left; a quarter turn
  // of yaw sends x to the right and y up; tilt brings z into the picture.
  const Case cases[] = {
      {0, 0, {1, 2, 0.9}, {200, 150}},
      {0, 0, {3, 2, 0.9}, {200, 100}},
      {0, 0, {1, 4, 0.9}, {150, 150}},
      {kPi / 2, 0, {3, 2, 0.0}, {250, 150}},
      {kPi / 2, 0, {1, 4, 0.0}, {200, 100}},
      {0, kPi / 2, {3, 2, 0.8}, {200, 130}},
      {0, kPi / 6, {3, 2, 0.8}, {200, 97}},  // 150 - (0.5 * 0.8 + 0.866 * 2) * 25 + 0.5
      {0, 0, {-1e12, 2, 0}, {200, INT_MAX}},
  };
  for (const Case& c : cases) {
    pose.yaw = c.yaw;
    pose.tilt = c.tilt;
    EXPECT_EQ(CloudPointPixel(pose, c.point), c.pixel) << c.yaw << " " << c.tilt;
  }
}

TEST(CloudSelection, BoxEitherWayRoundAndNullBox) {
  CloudFileContents cloud;
  for (uint16_t x = 0; x < 50; x += 7)
    for (uint16_t y = 0; y < 50; y += 5) cloud.points.push_back({x, y, 15, 0, 0, 0});
  PointCloudData data;
  ASSERT_EQ(Load(cloud, &data), CloudLoadResult::kOk);
  CloudViewPose pose;
  pose.width = 400;
  pose.height = 300;
  pose.yaw = 0.3;
  pose.tilt = 0.4;
  pose.centerX = pose.centerY = 0.5;
  // Taken from the loaded header, so the points spread over the window at the file's own scale.
  pose.pixelScale = data.header.pixelScale;
  // A box as a drag leaves it: the press corner, then the release corner.
  const QPoint a(170, 120), b(240, 190);
  const std::vector<bool> forward = SelectCloudPoints(data, pose, QRect(a, b));
  int inside = 0;
  for (uint32_t i = 0; i < data.Count(); ++i) {
    // The expected flag comes from the same pixel function that places a point, with the box's
    // edge pixels counted as inside.
    const QPoint p = CloudPointPixel(pose, DecodeCloudPoint(data, i));
    const bool expected = p.x() >= 170 && p.x() <= 240 && p.y() >= 120 && p.y() <= 190;
    EXPECT_EQ(forward[i], expected) << i;
    inside += expected;
  }
  // Guards against a pose or box that catches nearly nothing or everything, where the comparison
  // above would prove little.
  EXPECT_GT(inside, 3);
  EXPECT_LT(inside, static_cast<int>(data.Count()) - 3);
  // The other three drag directions give a QRect with negative width or height, yet must select
  // the same points.
  EXPECT_EQ(SelectCloudPoints(data, pose, QRect(b, a)), forward);
  EXPECT_EQ(SelectCloudPoints(data, pose, QRect(QPoint(a.x(), b.y()), QPoint(b.x(), a.y()))), forward);
  EXPECT_EQ(SelectCloudPoints(data, pose, QRect(QPoint(b.x(), a.y()), QPoint(a.x(), b.y()))), forward);
  // QRect's width is right - left + 1, so these corners give width and height 0: a null box, which
  // selects nothing.
  const std::vector<bool> none(data.Count(), false);
  EXPECT_EQ(SelectCloudPoints(data, pose, QRect(QPoint(-1, -1), QPoint(-2, -2))), none);
}

TEST(CloudRewrite, KeepsThePlaneOrderAndTheOtherHeaderFields) {
  CloudFileContents cloud = ThreePoints();
  cloud.points.push_back({1, 2, 3, 4, 5, 6});
  // Negative values and 65541, which needs more than 16 bits, reveal a header field that is
  // narrowed or loses its sign on the way through.
  cloud.group = -3;
  cloud.cellsZ = 41;
  cloud.footRadius = -17;
  cloud.floorZ = 65541;
  cloud.originX = -5;
  const std::string path = TempPath("rewrite.tmp");
  PointCloudData data;
  ASSERT_EQ(Load(cloud, &data, "rewrite.tmp"), CloudLoadResult::kOk);
  uint32_t kept = 0;
  // A true flag removes its point: 0 and 2 stay, in their old order.
  const std::vector<uint8_t> planes = KeepCloudPoints(data, {false, true, false, true}, &kept);
  EXPECT_EQ(kept, 2u);
  ASSERT_TRUE(RewriteCloudFile(QString::fromStdString(path), data.header, planes, kept));
  CloudFileContents expected = cloud;
  expected.points = {cloud.points[0], cloud.points[2]};
  EXPECT_EQ(ReadAll(path), testsupport::CloudFileBytes(expected));
  // All kept and none kept.
  const std::vector<uint8_t> all = KeepCloudPoints(data, {}, &kept);
  // No flags at all means nothing is removed. The file on disk holds two points by now, but data
  // still holds four, so the rewrite brings back the first file byte for byte.
  ASSERT_TRUE(RewriteCloudFile(QString::fromStdString(path), data.header, all, kept));
  EXPECT_EQ(ReadAll(path), testsupport::CloudFileBytes(cloud));
  const std::vector<uint8_t> none = KeepCloudPoints(data, std::vector<bool>(4, true), &kept);
  ASSERT_TRUE(RewriteCloudFile(QString::fromStdString(path), data.header, none, kept));
  expected.points.clear();
  EXPECT_EQ(ReadAll(path), testsupport::CloudFileBytes(expected));
}

TEST(CloudRewrite, AFailedWriteLeavesTheFile) {
  CloudFileContents cloud;
  for (uint16_t k = 0; k < 40; ++k) cloud.points.push_back({k, k, k, 1, 2, 3});
  const std::string path = TempPath("full.tmp");
  PointCloudData data;
  ASSERT_EQ(Load(cloud, &data, "full.tmp"), CloudLoadResult::kOk);
  const std::vector<uint8_t> before = ReadAll(path);
  uint32_t kept = 0;
  std::vector<bool> removed(40, false);
  // 39 points remain, 56 + 351 = 407 bytes, well over the limit set below.
  removed[0] = true;
  const std::vector<uint8_t> planes = KeepCloudPoints(data, removed, &kept);
  // Files may grow to 100 bytes only: the new cloud's write fails.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit return an error
  // that the code under test can report.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Only the soft limit goes down; an unprivileged process couldn't raise a lowered hard limit
  // again.
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool written = RewriteCloudFile(QString::fromStdString(path), data.header, planes, kept);
  // The limit holds for the whole process, so it's lifted before any expectation can write output,
  // and before the last call, which must fail because of its folder alone.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(written);
  EXPECT_EQ(ReadAll(path).size(), before.size());
  EXPECT_EQ(ReadAll(path), before);
  EXPECT_FALSE(RewriteCloudFile(QString::fromStdString(TempPath("no/such/folder.tmp")), data.header, planes, kept));
}

}  // namespace
