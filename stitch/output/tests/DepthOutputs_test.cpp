/*
 * Runs the depth module's output step on a decoded LiDAR room and checks the files it leaves
 * beside the panorama container. A variant number is turned into the switches for depth image,
 * point list and textured mesh. The run leaves its result, its stage bytes and the base path, from
 * which the tests reopen the products and compare them with the room's true distances or the
 * panorama's pixels. The decoded points are shared between runs, while the container and the job
 * context are set up anew for each one. A last test covers a panorama that cannot be read.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/StatusBlock.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/output/JpegCodec.h"
#include "stitch/output/PanoJpegFiles.h"
#include "stitch/output/tests/DepthTestContainers.h"

namespace {

using namespace depthtest;
using panotest::Exists;
using panotest::ReadFile;

constexpr double kDepthOutputsPi = 3.141592653589793;

// Decodes the room on the first call and keeps the points for later ones. Callers copy them into
// their own module, so one run cannot change the input of the next.
const std::vector<DepthPoint>& RoomPoints() {
  static std::vector<DepthPoint> points = DecodeChunk(MakeLidarStream(SparseRoom()).Chunk(), 0)->Points();
  return points;
}

struct VariantRun {
  int result;
  std::vector<int> stages;
  std::string base;
};

// The depth outputs of one variant on the room, beside a zoom-level-10
// container (8,192 x 4,096).
VariantRun RunVariant(int variant) {
  const std::string name = "room" + std::to_string(variant);
  const std::string tno = PlaceJobContainer(26, name);
  StatusBlock block{};
  EXPECT_EQ(StitchStatus::Instance()->Begin(panotest::TempPath(name + ".DBG"), &block), 0);
  VariantRun run;
  // The hook captures the local run by reference, so it has to be cleared before this function
  // returns. Only writes to the stage index are kept, in the order they happen.
  TestHooks().statusByteWritten = [&](int index, int value) {
    if (index == kStatusStage) run.stages.push_back(value);
  };
  DepthModule module;
  module.Points() = RoomPoints();
  // The hundreds digit selects the output: 350 gives mesh 1, 450 gives mesh 2, and 0, 100 or 250
  // give no mesh.
  const int mesh = variant >= 300 && variant <= 399 ? 1 : (variant >= 400 && variant <= 499 ? 2 : 0);
  run.result = module.WriteDepthOutputs(variant >= 100 && variant <= 199, variant >= 200 && variant <= 299, mesh);
  ClearJobTestHooks();
  StitchStatus::Free();
  // Cutting the four characters of ".tno" leaves the base name the outputs share. The step renames
  // the container, so afterwards only the ".pno" may exist.
  run.base = tno.substr(0, tno.size() - 4);
  EXPECT_FALSE(Exists(tno));
  EXPECT_TRUE(Exists(run.base + ".pno"));
  return run;
}

// The suffixes are probed in a fixed order. The expected lists are compared as vectors and must
// name their files in this same order.
std::vector<std::string> OutputsOf(const std::string& base) {
  std::vector<std::string> present;
  for (const char* suffix : {"_depth.png", ".pts", "_u1_v1.jpg", ".obj", ".mtl"})
    if (Exists(base + suffix)) present.push_back(suffix);
  return present;
}

// Variants without a raster skip stages 25 to 27. Variant 0 still succeeds and reports 24 and 28,
// though it writes none of the probed files.
TEST(DepthOutputs, VariantsWriteTheirFilesAndStages) {
  const struct {
    int variant;
    std::vector<std::string> files;
    std::vector<int> stages;
  } cases[] = {
      {0, {}, {24, 28}},
      {100, {"_depth.png"}, {24, 25, 26, 27, 28}},
      {250, {".pts"}, {24, 28}},
      {350, {"_u1_v1.jpg", ".obj", ".mtl"}, {24, 25, 26, 27, 28}},
      {450, {"_u1_v1.jpg", ".obj", ".mtl"}, {24, 25, 26, 27, 28}},
  };
  int width = 0, height = 0;
  for (const auto& c : cases) {
    const VariantRun run = RunVariant(c.variant);
    EXPECT_EQ(run.result, kDepthOutputsDone) << c.variant;
    EXPECT_EQ(OutputsOf(run.base), c.files) << c.variant;
    EXPECT_EQ(run.stages, c.stages) << c.variant;
    EXPECT_FALSE(Exists(run.base + ".tmp")) << c.variant;

    if (c.variant == 100) {
      // The depth image: the room's distances, pixel by pixel.
      png_image image{};
      image.version = PNG_IMAGE_VERSION;
      ASSERT_TRUE(png_image_begin_read_from_file(&image, (run.base + "_depth.png").c_str()));
      image.format = PNG_FORMAT_LINEAR_Y;
      // This format has one 16-bit channel, and the size macro counts bytes, hence the division by
      // two.
      std::vector<uint16_t> depth(PNG_IMAGE_SIZE(image) / 2);
      ASSERT_TRUE(png_image_finish_read(&image, nullptr, depth.data(), 0, nullptr));
      width = static_cast<int>(image.width);
      height = static_cast<int>(image.height);
      EXPECT_EQ(width, 8192);
      EXPECT_EQ(height, 4096);
      std::vector<double> errors;
      // A step of 7 in both directions samples 503 rows of 1,171 columns instead of all 33 million
      // pixels. The top 64 and bottom 512 rows are left out.
      for (int y = 64; y < height - 512; y += 7)
        for (int x = 0; x < width; x += 7) {
          // Codes fall by 2,000 per metre: 60,536 reads back as 5,000 / 2,000 = 2.5 m.
          const double range = (65536 - depth[static_cast<size_t>(y) * width + x]) / 2000.0;
          // Longitude runs against the columns, so column 0 lies just below +pi and the last one
          // just above -pi. The added half takes the pixel's centre.
          const double longitude = -kDepthOutputsPi + 2 * kDepthOutputsPi * (width - 1 - x + 0.5) / width, polar = kDepthOutputsPi * (y + 0.5) / height;
          errors.push_back(std::fabs(range - RoomDistance(SparseRoom().room, longitude, polar)));
        }
      const double median = Percentile(errors, 0.5), p95 = Percentile(errors, 0.95);
      std::printf("depth image against the room: median %.4f m, 95th percentile %.4f m\n", median, p95);
      EXPECT_LT(median, 0.005);
      EXPECT_LT(p95, 0.1);
    }
    if (c.variant == 250) {
      // Every line's colour is the panorama's at the point's direction.
      int result = 0;
      // The colours come from the renamed container, since the ".tno" is gone once the step is
      // done.
      const std::unique_ptr<PanoramaColours> picture =
          ReadContainerColours((run.base + ".pno").c_str(), nullptr, false, 0, 90, &result);
      ASSERT_TRUE(picture);
      std::ifstream in(run.base + ".pts", std::ios::binary);
      std::string line;
      size_t lines = 0, wrong = 0;
      while (std::getline(in, line)) {
        // Splitting at the newline leaves the carriage return in the string, which proves that
        // lines end in CR LF.
        ASSERT_EQ(line.back(), '\r');
        double x, y, z;
        int r, g, b;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf %lf %lf %d %d %d", &x, &y, &z, &r, &g, &b), 6);
        const double range = std::sqrt(x * x + y * y + z * z);
        const double longitude = std::atan2(y, x), polar = std::acos(z / range);
        // The inverse of the panorama's mapping: at a width of 8,192, longitude 0 gives 8191 -
        // 4096 = column 4095.
        const int column = picture->width - 1 - static_cast<int>((longitude + kDepthOutputsPi) * picture->width / (2 * kDepthOutputsPi));
        const int row = static_cast<int>(polar * picture->height / kDepthOutputsPi);
        // Longitude +pi yields column -1, which wraps to the last column, and polar pi yields one
        // row too many, which is clamped. Pixels are stored blue first, so p[2] is compared with
        // red.
        const unsigned char* p = picture->Pixel(std::min(row, picture->height - 1), (column + picture->width) % picture->width);
        // Within a pixel of the direction (the file keeps millimetres).
        if (std::abs(p[2] - r) > 8 || std::abs(p[1] - g) > 8 || std::abs(p[0] - b) > 8) ++wrong;
        ++lines;
      }
      size_t selected = 0;
      for (const DepthPoint& p : RoomPoints()) selected += IsSelectedPoint(p, 2) ? 1 : 0;
      // A tenth of the selected points may be missing from the list. Fewer than one line in a
      // hundred may differ by more than 8 in a channel.
      EXPECT_GT(lines, selected * 9 / 10);
      EXPECT_LT(wrong, lines / 100);
    }
    if (c.variant == 350) {
      const Bytes texture = ReadFile(run.base + "_u1_v1.jpg");
      const JpgHeader header = ReadJpgHeader(texture.data(), static_cast<int>(texture.size()));
      EXPECT_EQ(header.width, 8192);
      EXPECT_EQ(header.height, 8192);
      std::stringstream mtl;
      mtl << std::ifstream(run.base + ".mtl").rdbuf();
      // The material must name the texture without its directory, so that the files can be moved
      // together.
      const std::string name = run.base.substr(run.base.find_last_of('/') + 1);
      EXPECT_NE(mtl.str().find("map_Kd " + name + "_u1_v1.jpg"), std::string::npos);
      std::ifstream obj(run.base + ".obj");
      std::string line;
      size_t vertices = 0, faces = 0;
      while (std::getline(obj, line)) {
        // The space in the prefix keeps "vt" and "vn" lines out of the vertex count.
        vertices += line.rfind("v ", 0) == 0;
        faces += line.rfind("f ", 0) == 0;
      }
      EXPECT_GT(vertices, 10000u);
      // A triangulated surface has roughly two faces per vertex, so fewer faces than vertices
      // would mean large gaps.
      EXPECT_GT(faces, vertices);
    }
  }
}

TEST(DepthOutputs, RequestedFilesThatCannotBeWrittenFailTheStep) {
  // A panorama that does not read: no point list, no texture, and the
  // outputs that were asked for report the failure.
  for (int variant : {250, 350}) {
    const std::string name = "unreadable" + std::to_string(variant);
    const std::string tno = PlaceJobContainer(26, name);
    // Overwrites the container just placed, while the context still points at its path. 900 equal
    // bytes do not form a container.
    panotest::WriteFile(tno, Bytes(900, 1));
    DepthModule module;
    // The points are good, so the failure can only stem from the panorama.
    module.Points() = {RoomPoints().begin(), RoomPoints().begin() + 2000};
    const int mesh = variant == 350 ? 1 : 0;
    EXPECT_EQ(module.WriteDepthOutputs(false, variant == 250, mesh), kDepthOutputFailed) << variant;
    const std::string base = tno.substr(0, tno.size() - 4);
    EXPECT_FALSE(Exists(base + ".pts"));
    EXPECT_FALSE(Exists(base + "_u1_v1.jpg"));
    EXPECT_EQ(ReadFile(tno), Bytes(900, 1));  // the panorama is kept as it was
  }
}

}  // namespace
