// A depth capture of a room through the exported stitch call: the rotating
// three-lens camera as device 11, its thirty images and the LiDAR stream of
// the same room. The call asks for the depth image (variant 100). The other
// variants (250, 350, 450) share its stitch: when the job reports its
// panorama done (stage 22) the test runs the driver's depth step on a copy of
// that panorama for each of them, inside the same job, and restores the
// panorama before the job goes on. The panorama is drawn at 2,048 x 1,024
// (every stage still runs); the depth outputs follow its size.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "stitch/core/StatusBlock.h"
#include "stitch/core/StitchContext.h"
#include "stitch/job/JobDepthStep.h"
#include "stitch/output/DepthModule.h"
#include "tests/integration/StitchJobHarness.h"
#include "tests/support/SyntheticCapture.h"
#include "tests/support/SyntheticScene.h"
#include "tests/support/TestJpeg.h"

namespace {

using namespace stitchtest;
namespace fs = std::filesystem;
using testsupport::RoomDistance;

constexpr double kPi = 3.141592653589793;

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

// Panorama column of a longitude (column 0 at the largest longitude), as a
// continuous coordinate.
double ColumnOf(double longitude, int width) { return (kPi - longitude) * width / (2 * kPi) - 0.5; }

struct VariantRun {
  std::vector<int> stages;
  int result = 1;
  std::set<std::string> added;  // folder entries the depth step added (besides the ".pno")
  bool tnoRenamed = false;
};

// The room and its capture: the column camera as device 11 with a LiDAR
// stream of the room alone (no stand), dense enough across the sweep planes
// (0.375 degrees apart) to place the room's corners within a pixel or two.
testsupport::SyntheticOptions DepthRoomOptions() {
  testsupport::SyntheticOptions options;
  options.scene = testsupport::SyntheticSceneKind::kRoom;
  options.room.edges = true;
  options.columnImages = 30;
  options.depthCapture = true;
  options.lidar.stand = false;
  options.lidar.revolutions = 480;
  options.lidar.packetsPerRevolution = 120;
  options.vignetting = false;
  options.truthWidth = 256;  // the truth image is not read here
  return options;
}

std::vector<uint16_t> ReadDepthPng(const std::string& path, int* width, int* height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_LINEAR_Y;
  std::vector<uint16_t> depth(PNG_IMAGE_SIZE(image) / 2);
  if (!png_image_finish_read(&image, nullptr, depth.data(), 0, nullptr)) return {};
  *width = static_cast<int>(image.width);
  *height = static_cast<int>(image.height);
  return depth;
}

std::string Slurp(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& head) {
  std::vector<std::string> found;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(head, 0) == 0) found.push_back(line.substr(head.size()));
  }
  return found;
}

TEST(DepthCapture, OneStitchWritesEveryVariantsOutputsOfTheRoom) {
  const testsupport::SyntheticOptions options = DepthRoomOptions();
  testsupport::SyntheticCapture capture;
  std::string error;
  ASSERT_TRUE(testsupport::MakeSyntheticCapture(options, &capture, &error)) << error;
  std::printf("depth capture rendered in %.1f s, LiDAR stream %zu bytes\n", capture.renderSeconds,
              capture.capture.lidar->data.size());
  testsupport::Bytes bytes = testsupport::WriteOri(capture.capture);
  const testsupport::SyntheticRoom& room = options.room;

  // The points the depth step will select, decoded from the same capture.
  size_t selectedPoints = 0;
  {
    RawFileReader reader;
    reader.SetBufferSource(bytes.data(), static_cast<int>(bytes.size()));
    reader.SetValidLength(static_cast<int>(bytes.size()));
    ASSERT_EQ(reader.ReadRawFile(), 0);
    DepthModule module;
    ASSERT_TRUE(module.LoadLidarData(&reader, 0) && module.BuildPoints());
    for (const DepthPoint& p : module.Points()) selectedPoints += IsSelectedPoint(p, 2) ? 1 : 0;
  }

  TestFolder folder("depthcap");
  TestFolder kept("depthcapvariants");
  const std::string name = CaptureName("depth");
  BufferReader reader(bytes);

  std::mutex lock;
  std::vector<int> jobStages;
  std::map<int, VariantRun> runs;
  VariantRun* nested = nullptr;
  std::set<std::string> atPanorama;
  std::string tno;
  auto entries = [&] {
    const std::vector<std::string> list = folder.Entries();
    return std::set<std::string>(list.begin(), list.end());
  };
  // The shared stitch: each further variant runs the driver's depth step on
  // a copy of the job's panorama; its files are moved aside.
  auto runOtherVariants = [&] {
    atPanorama = entries();
    for (const std::string& entry : atPanorama)
      if (entry.size() > 4 && entry.compare(entry.size() - 4, 4, ".tno") == 0) tno = folder.path() + entry;
    if (tno.empty()) return;
    const std::string base = tno.substr(0, tno.size() - 4);
    const std::string snapshot = kept.path() + "panorama.tno";
    fs::copy_file(tno, snapshot);
    for (int variant : {250, 350, 450}) {
      VariantRun& run = runs[variant];
      nested = &run;
      run.result = RunDepthStep(variant, folder.path().c_str(), &reader.reader(), tno);
      nested = nullptr;
      const std::set<std::string> now = entries();
      run.tnoRenamed = !fs::exists(tno) && fs::exists(base + ".pno");
      const fs::path into = kept.path() + std::to_string(variant);
      fs::create_directories(into);
      for (const std::string& entry : now) {
        if (atPanorama.count(entry)) continue;
        if (entry != fs::path(base + ".pno").filename().string()) run.added.insert(entry);
        fs::rename(folder.path() + entry, into / entry);
      }
      // The panorama and the job's output path as the depth step found them.
      fs::copy_file(snapshot, tno, fs::copy_options::overwrite_existing);
      StitchContext::Instance()->SetOutputPath(tno.c_str());
    }
  };
  // The smallest panorama the container readers take (zoom level 10).
  TestHooks().colourCorrected = [](StitchEngine&) { StitchContext::Instance()->SetLevelExponent(26); };
  TestHooks().statusByteWritten = [&](int index, int value) {
    if (index != kStatusStage) return;
    std::unique_lock<std::mutex> guard(lock);
    if (nested) {
      nested->stages.push_back(value);
      return;
    }
    jobStages.push_back(value);
    if (value == 22) {
      guard.unlock();
      runOtherVariants();
    }
  };
  StitchArgs args;
  args.outputType = 100;
  const int result = StitchBuffer(reader.handle(), folder.path(), name, nullptr, args);
  ClearJobTestHooks();
  ASSERT_EQ(result, 0);
  ASSERT_FALSE(tno.empty()) << "no panorama at stage 22";
  const std::string base = tno.substr(0, tno.size() - 4);
  const std::string shortName = fs::path(base).filename().string();

  // Files and stages: the job's own variant 100, then the shared ones.
  {
    std::set<std::string> added;
    for (const std::string& entry : entries())
      if (!atPanorama.count(entry) && entry != shortName + ".pno") added.insert(entry);
    EXPECT_FALSE(fs::exists(tno));
    EXPECT_TRUE(fs::exists(base + ".pno"));
    const std::vector<int> after(std::find(jobStages.begin(), jobStages.end(), 22), jobStages.end());
    EXPECT_EQ(after, (std::vector<int>{22, 23, 24, 25, 26, 27, 28, 29}));
    EXPECT_EQ(added, std::set<std::string>{shortName + "_depth.png"});
  }
  const struct {
    int variant;
    std::vector<std::string> suffixes;
    std::vector<int> stages;
  } cases[] = {
      {250, {".pts"}, {23, 24, 28}},
      {350, {"_u1_v1.jpg", ".obj", ".mtl"}, {23, 24, 25, 26, 27, 28}},
      {450, {"_u1_v1.jpg", ".obj", ".mtl"}, {23, 24, 25, 26, 27, 28}},
  };
  for (const auto& c : cases) {
    const VariantRun& run = runs[c.variant];
    EXPECT_EQ(run.result, 0) << c.variant;
    EXPECT_EQ(run.stages, c.stages) << c.variant;
    EXPECT_TRUE(run.tnoRenamed) << c.variant;
    std::set<std::string> expected;
    for (const std::string& suffix : c.suffixes) expected.insert(shortName + suffix);
    EXPECT_EQ(run.added, expected) << c.variant;
  }

  // The panorama the outputs were made from.
  int readResult = 0;
  const std::unique_ptr<PanoramaColours> panorama =
      ReadContainerColours((base + ".pno").c_str(), nullptr, false, 0, 90, &readResult);
  ASSERT_TRUE(panorama);
  const int W = panorama->width, H = panorama->height;
  EXPECT_EQ(W, 8192);

  // The depth image: the room's distances, and its corners where the
  // panorama shows them.
  int dw = 0, dh = 0;
  const std::vector<uint16_t> depth = ReadDepthPng(base + "_depth.png", &dw, &dh);
  ASSERT_FALSE(depth.empty());
  ASSERT_EQ(dw, W);
  ASSERT_EQ(dh, H);
  auto rangeAt = [&](int x, int y) { return (65536 - depth[static_cast<size_t>(y) * dw + x]) / 2000.0; };
  {
    std::vector<double> errors;
    for (int y = dh / 64; y < dh - dh / 8; y += 7)
      for (int x = 0; x < dw; x += 7) {
        const double longitude = -kPi + 2 * kPi * (dw - 1 - x + 0.5) / dw, polar = kPi * (y + 0.5) / dh;
        errors.push_back(std::fabs(rangeAt(x, y) - RoomDistance(room, longitude, polar)));
      }
    const double median = Percentile(errors, 0.5), p95 = Percentile(errors, 0.95);
    std::printf("depth image against the room: median %.4f m, 95th percentile %.4f m\n", median, p95);
    EXPECT_LT(median, 0.005);
    EXPECT_LT(p95, 0.05);
  }
  {
    // Rows between the doors' tops and the ceiling, 16 to 24 degrees above
    // the horizon.
    const int top = static_cast<int>(66.0 / 180 * H), bottom = static_cast<int>(74.0 / 180 * H);
    double worst = 0;
    // The room's vertical corners and whether the two walls differ enough
    // in brightness (0.95 against 0.45) for their step to stand out of the
    // texture's own steps in the panorama.
    const struct {
      double x, y;
      bool strongStep;
    } corners[4] = {{room.max[0], room.max[1], true},
                    {room.min[0], room.max[1], false},
                    {room.min[0], room.min[1], false},
                    {room.max[0], room.min[1], false}};
    for (const auto& corner : corners) {
      const double expected = ColumnOf(std::atan2(corner.y, corner.x), W);
      const int reach = W / 360;  // a degree
      const int from = static_cast<int>(expected) - reach, to = static_cast<int>(expected) + reach;
      // The corner is the farthest column of the depth rows.
      int depthColumn = from;
      double farthest = 0;
      for (int x = from; x <= to; ++x) {
        double sum = 0;
        for (int y = top; y < bottom; ++y) sum += rangeAt((x + dw) % dw, y);
        if (sum > farthest) farthest = sum, depthColumn = x;
      }
      // The panorama's edge: the largest step between the mean brightness of
      // the half degree left and right of a column boundary (x | x + 1).
      const int half = W / 720;
      double strongest = 0, edge = from;
      for (int x = from - half; x < to + half; ++x) {
        double step = 0;
        for (int y = top; y < bottom; ++y)
          for (int i = 0; i < half; ++i) {
            const unsigned char* a = panorama->Pixel(y, (x - i + W) % W);
            const unsigned char* b = panorama->Pixel(y, (x + 1 + i + W) % W);
            step += (a[0] + a[1] + a[2]) - (b[0] + b[1] + b[2]);
          }
        if (std::fabs(step) > strongest) strongest = std::fabs(step), edge = x + 0.5;
      }
      std::printf("corner at column %.1f: depth %d, panorama edge %.1f\n", expected, depthColumn, edge);
      // Within 0.3 degrees: the sweep planes lie 0.375 degrees apart. At the
      // weaker steps the measured edge wanders up to a degree (0.55 against
      // 0.45 and 0.7 walls), so only the strong one is held to the corner.
      EXPECT_LE(std::fabs(depthColumn - expected), 0.3 * W / 360) << expected;
      if (corner.strongStep) {
        EXPECT_LE(std::fabs(depthColumn - edge), 0.3 * W / 360) << expected;
        worst = std::fabs(depthColumn - edge);
      }
    }
    std::printf("depth corner %.1f pixels (%.3f degrees) from the panorama's strongest corner edge\n", worst,
                worst * 360 / W);
  }

  // The point list: the room's points in the panorama's colours.
  {
    const std::string pts = kept.path() + "250/" + shortName + ".pts";
    std::ifstream in(pts, std::ios::binary);
    ASSERT_TRUE(in.good());
    std::string line;
    size_t lines = 0, wrong = 0;
    std::vector<double> errors;
    while (std::getline(in, line)) {
      ASSERT_EQ(line.back(), '\r');
      double x, y, z;
      int r, g, b;
      ASSERT_EQ(std::sscanf(line.c_str(), "%lf %lf %lf %d %d %d", &x, &y, &z, &r, &g, &b), 6);
      const double range = std::sqrt(x * x + y * y + z * z);
      const double longitude = std::atan2(y, x), polar = std::acos(z / range);
      // Within a pixel of the direction (the file keeps millimetres).
      const double pixel = 2 * kPi / W;
      bool near = false;
      for (int i = -1; i <= 1 && !near; ++i)
        for (int j = -1; j <= 1 && !near; ++j) {
          const unsigned char* p = panorama->At(longitude + i * pixel, polar + j * pixel);
          near = std::abs(p[2] - r) <= 8 && std::abs(p[1] - g) <= 8 && std::abs(p[0] - b) <= 8;
        }
      wrong += near ? 0 : 1;
      if (lines % 16 == 0) errors.push_back(std::fabs(range - RoomDistance(room, longitude, polar)));
      ++lines;
    }
    std::printf("point list: %zu of %zu selected points, %zu colours off by more than 8, range error median %.4f m\n",
                lines, selectedPoints, wrong, Percentile(errors, 0.5));
    // Points where the panorama is black (towards the poles, where the sweep
    // planes meet) are left out.
    EXPECT_GT(lines, selectedPoints * 3 / 4);
    EXPECT_LT(wrong, lines / 100);
    EXPECT_LT(Percentile(errors, 0.5), 0.002);
  }

  // The meshes: material, texture and vertices agree with each other, the
  // panorama and the room.
  size_t fullMeshVertices = 0;
  for (int variant : {350, 450}) {
    const std::string at = kept.path() + std::to_string(variant) + "/" + shortName;
    const std::string obj = Slurp(at + ".obj"), mtl = Slurp(at + ".mtl");
    EXPECT_EQ(LinesStartingWith(obj, "mtllib "), std::vector<std::string>{shortName + ".mtl"}) << variant;
    const std::vector<std::string> materials = LinesStartingWith(mtl, "newmtl ");
    ASSERT_EQ(materials.size(), 1u) << variant;
    EXPECT_EQ(LinesStartingWith(obj, "usemtl "), materials) << variant;
    EXPECT_EQ(LinesStartingWith(mtl, "map_Kd "), std::vector<std::string>{shortName + "_u1_v1.jpg"}) << variant;

    const std::string jpeg = Slurp(at + "_u1_v1.jpg");
    int tw = 0, th = 0;
    std::vector<uint8_t> rgb;
    ASSERT_TRUE(testsupport::DecodeJpeg(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), &tw, &th, &rgb)) << variant;
    EXPECT_EQ(tw, W) << variant;
    EXPECT_EQ(th, W) << variant;

    // Vertices on the room; each vertex's texture pixel shows the panorama
    // at its direction.
    std::vector<std::array<double, 3>> vertices;
    for (const std::string& v : LinesStartingWith(obj, "v ")) {
      std::array<double, 3> p{};
      ASSERT_EQ(std::sscanf(v.c_str(), "%lf %lf %lf", &p[0], &p[1], &p[2]), 3);
      vertices.push_back(p);
    }
    std::vector<std::array<double, 2>> uvs;
    for (const std::string& v : LinesStartingWith(obj, "vt ")) {
      std::array<double, 2> t{};
      ASSERT_EQ(std::sscanf(v.c_str(), "%lf %lf", &t[0], &t[1]), 2);
      uvs.push_back(t);
    }
    if (variant == 350) {
      fullMeshVertices = vertices.size();
      EXPECT_GT(vertices.size(), 100000u);
    } else {
      // The mesh option leaves out points within 5 mm of their triangle's
      // plane: the flat walls keep few.
      EXPECT_LT(vertices.size(), fullMeshVertices / 20);
      EXPECT_GE(vertices.size(), 8u);
    }
    ASSERT_GE(uvs.size(), vertices.size()) << variant;
    std::vector<double> rangeErrors, colourErrors;
    for (size_t i = 0; i < vertices.size(); i += 7) {
      const auto& p = vertices[i];
      const double range = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
      const double longitude = std::atan2(p[1], p[0]), polar = std::acos(p[2] / range);
      rangeErrors.push_back(std::fabs(range - RoomDistance(room, longitude, polar)));
      const int tx = std::min(W - 1, static_cast<int>(uvs[i][0] * W));
      const int ty = std::min(W - 1, static_cast<int>((1 - uvs[i][1]) * W));
      const uint8_t* t = rgb.data() + (static_cast<size_t>(ty) * W + tx) * 3;
      const unsigned char* q = panorama->At(longitude, polar);
      colourErrors.push_back((std::abs(t[0] - q[2]) + std::abs(t[1] - q[1]) + std::abs(t[2] - q[0])) / 3.0);
    }
    size_t faces = 0, badFaces = 0;
    for (const std::string& f : LinesStartingWith(obj, "f ")) {
      int v[3], t[3];
      ++faces;
      if (std::sscanf(f.c_str(), "%d/%d %d/%d %d/%d", &v[0], &t[0], &v[1], &t[1], &v[2], &t[2]) != 6) {
        ++badFaces;
        continue;
      }
      for (int k = 0; k < 3; ++k)
        if (v[k] < 1 || v[k] > static_cast<int>(vertices.size()) || t[k] < 1 || t[k] > static_cast<int>(uvs.size()))
          ++badFaces;
    }
    std::printf("mesh %d: %zu vertices, %zu faces, range error median %.4f m, texture against panorama median %.1f, "
                "90th %.1f levels\n",
                variant, vertices.size(), faces, Percentile(rangeErrors, 0.5), Percentile(colourErrors, 0.5),
                Percentile(colourErrors, 0.9));
    EXPECT_GT(faces, vertices.size()) << variant;
    EXPECT_EQ(badFaces, 0u) << variant;
    EXPECT_LT(Percentile(rangeErrors, 0.5), 0.002) << variant;
    EXPECT_LT(Percentile(colourErrors, 0.5), 4.0) << variant;
    EXPECT_LT(Percentile(colourErrors, 0.9), 12.0) << variant;
  }
}

}  // namespace
