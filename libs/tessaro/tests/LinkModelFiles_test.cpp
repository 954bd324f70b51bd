// Link model files of a rendered box-room pair: names and array order, grid
// sizes, distances against the room, corners and crossings, icon
// elevations; and the same files whatever the capture headers say.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libs/tessaro/LinkRoomBuilder.h"
#include "libs/tessaro/PanoMatch.h"
#include "libs/tessaro/PanoNode.h"
#include "libs/tessaro/tests/RenderedLinkFixture.h"

using namespace tessaro;

namespace {

constexpr double kPiValue = 3.141592653589793;

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint16_t> Words(const std::vector<uint8_t>& bytes) {
  std::vector<uint16_t> w(bytes.size() / 2);
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return w;
}

// One model array read back.
struct ModelArray {
  int columns = 0, rows = 0;
  std::vector<uint16_t> grid, corners, crossings;
};

// Reads the array at `at`; the index after it.
size_t ReadArray(const std::vector<uint16_t>& w, size_t at, ModelArray* out) {
  if (at + 4 > w.size()) return w.size() + 1;
  out->columns = w[at], out->rows = w[at + 1];
  const size_t cells = static_cast<size_t>(out->columns) * static_cast<size_t>(out->rows);
  const size_t cornerWords = w[at + 2], crossingWords = w[at + 3];
  size_t p = at + 4;
  if (p + cells + cornerWords + crossingWords > w.size()) return w.size() + 1;
  out->grid.assign(w.begin() + static_cast<long>(p), w.begin() + static_cast<long>(p + cells));
  p += cells;
  out->corners.assign(w.begin() + static_cast<long>(p), w.begin() + static_cast<long>(p + cornerWords));
  p += cornerWords;
  out->crossings.assign(w.begin() + static_cast<long>(p), w.begin() + static_cast<long>(p + crossingWords));
  return p + crossingWords;
}

double Decode(uint16_t v) { return (v / 2000.0) * (v / 2000.0); }

// Distance along a room direction from p to the box, and whether it meets
// a wall (not the floor or ceiling).
double BoxHit(const testsupport::SyntheticRoom& room, const double p[3], const double d[3], bool* wall) {
  double best = 1e300;
  int face = -1;
  for (int a = 0; a < 3; ++a) {
    if (d[a] == 0) continue;
    const double t = ((d[a] > 0 ? room.max[a] : room.min[a]) - p[a]) / d[a];
    if (t > 0 && t < best) best = t, face = a;
  }
  *wall = face < 2;
  return best;
}

}  // namespace

TEST(LinkModelFiles, RenderedPairWritesBothModelsOfTheRoom) {
  const TagRawImageInfo header = testsupport::PanoTestOptions::DefaultHeader();
  tessaro_test::RenderedLink link(::testing::TempDir(), "link_models", 7, header, header);
  ASSERT_TRUE(link.written);
  ASSERT_TRUE(link.nodes[0]->Valid() && link.nodes[1]->Valid());
  const double unit = link.scene.distance / 2;
  for (int level = 0; level < 2; ++level) {
    const std::vector<uint16_t> w = Words(ReadBytes(link.File(level)));
    ASSERT_FALSE(w.empty()) << link.File(level);
    ModelArray arrays[2];
    const size_t middle = ReadArray(w, 0, &arrays[0]);
    ASSERT_EQ(ReadArray(w, middle, &arrays[1]), w.size()) << "two arrays fill the file";
    // The lower name (the match's second node) first.
    const int sides[2] = {1, 0};
    for (int a = 0; a < 2; ++a) {
      const ModelArray& m = arrays[a];
      const int side = sides[a];
      const PanoNode& node = *link.nodes[side];
      const TagPanoramaFileInfo& info = node.Reader().fileInfo;
      const double step = level == 0 ? 2 * kPiValue / 128 : 2 * kPiValue / std::pow(2.0, 4.5) / 6;
      EXPECT_EQ(m.columns, level == 0 ? 128 : 136);
      EXPECT_EQ(m.rows, static_cast<int>((info.output_max_y - info.output_min_y) / step + 2 - 1e-9));
      // Distances of the cells that see a wall.
      std::vector<double> errors;
      double lastRow = 0;
      const testsupport::RoomPose& pose = link.scene.poses[side];
      for (int i = 0; i < m.rows; ++i) {
        for (int j = 0; j < m.columns; ++j) {
          const double lon = std::min(info.output_min_x + j * step, info.output_max_x);
          const double polar = std::min(info.output_min_y + i * step, info.output_max_y);
          double d[3];
          pose.ToRoom(lon, polar, d);
          bool wall = false;
          const double truth = BoxHit(link.room, pose.position, d, &wall) / unit;
          const double got = Decode(m.grid[static_cast<size_t>(i * m.columns + j)]);
          if (wall) errors.push_back(std::fabs(got - truth) / truth);
          if (i == m.rows - 1) lastRow += got;
        }
      }
      std::sort(errors.begin(), errors.end());
      ASSERT_FALSE(errors.empty());
      const double median = errors[errors.size() / 2];
      std::printf("level %d side %d: %zu wall cells, median relative error %.4f\n", level, side, errors.size(), median);
      EXPECT_LT(median, 0.10);
      // The icons of the last (fine) build: side 1 sets icon_y0.
      if (level == 1) {
        const double icon = kPiValue - std::atan2(2.0, lastRow / m.columns);
        EXPECT_NEAR(side == 1 ? link.match->params.icon_y0 : link.match->params.icon_y1, icon, 1e-3);
      }
      // Corners inside the picture, never on a cell boundary.
      ASSERT_EQ(m.corners.size() % 3, 0u);
      EXPECT_GT(m.corners.size(), 0u);
      for (size_t c = 0; c < m.corners.size(); c += 3) {
        EXPECT_NE(m.corners[c] % 512, 0);
        EXPECT_NE(m.corners[c + 1] % 512, 0);
      }
      // The ring's horizontal edges go all the way round: they cross the
      // seam at column boundary 0, and every crossing lies on a boundary.
      ASSERT_EQ(m.crossings.size() % 3, 0u);
      const int H = static_cast<int>((info.output_max_y - info.output_min_y) / step * 512 + 0.5);
      int atSeam = 0;
      for (size_t c = 0; c < m.crossings.size(); c += 3) {
        const int x = m.crossings[c], y = m.crossings[c + 1];
        EXPECT_TRUE(x % 512 == 0 || y % 512 == 0 || y == H - 1) << x << " " << y;
        if (x == 0) ++atSeam;
      }
      EXPECT_GE(atSeam, 2) << "level " << level << " side " << side;
    }
  }
}

TEST(LinkModelFiles, CaptureHeadersDoNotChangeTheFiles) {
  const TagRawImageInfo base = testsupport::PanoTestOptions::DefaultHeader();
  tessaro_test::RenderedLink reference(::testing::TempDir(), "link_models_ref", 8, base, base);
  const std::vector<uint8_t> coarse = ReadBytes(reference.File(0)), fine = ReadBytes(reference.File(1));
  ASSERT_FALSE(coarse.empty());
  ASSERT_FALSE(fine.empty());
  const struct {
    const char* what;
    int32_t a[3], b[3];
  } cases[] = {
      {"zero sums", {0, 0, 0}, {0, 0, 0}},
      {"equal sums", {1200, 2400, 4800}, {1200, 2400, 4800}},
      {"different sums", {100, 200, 300}, {9000, 1, 77}},
      {"one node large", {65535, 65535, 65535}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    TagRawImageInfo ha = base, hb = base;
    ha.shutterLines0 = c.a[0], ha.shutterLines1 = c.a[1], ha.shutterLines2 = c.a[2];
    hb.shutterLines0 = c.b[0], hb.shutterLines1 = c.b[1], hb.shutterLines2 = c.b[2];
    tessaro_test::RenderedLink link(::testing::TempDir(), "link_models_shutter", 8, ha, hb);
    EXPECT_EQ(ReadBytes(link.File(0)), coarse) << c.what;
    EXPECT_EQ(ReadBytes(link.File(1)), fine) << c.what;
  }
}

TEST(LinkModelFiles, CellsWithoutAHitHoldTheUnitDistance) {
  EXPECT_EQ(EncodeLinkDistance(-1), 2000);
  EXPECT_EQ(EncodeLinkDistance(0), 2000);
  EXPECT_EQ(EncodeLinkDistance(std::nan("")), 2000);
  EXPECT_EQ(EncodeLinkDistance(INFINITY), 2000);
  EXPECT_EQ(EncodeLinkDistance(4), 4000);
  EXPECT_EQ(EncodeLinkDistance(2000), 65535);
  EXPECT_EQ(EncodeLinkDistance(1e300), 65535);
  // A ring of one wall on the +y side of both cameras: cells looking the
  // other way meet nothing.
  std::unique_ptr<PanoNode> nodes[2];
  for (int k = 0; k < 2; ++k) {
    testsupport::RoomPanoramaOptions r;
    r.paintTiles = false;
    const std::string path = ::testing::TempDir() + "one_wall_" + std::to_string(k) + ".pno";
    ASSERT_TRUE(testsupport::WriteRoomPanorama(path, r));
    nodes[k] = std::make_unique<PanoNode>(path);
    ASSERT_TRUE(nodes[k]->Valid());
  }
  PanoMatch match(nodes[0].get(), nodes[1].get());
  LinkModelBuffers buffers;
  std::vector<WallSegment> walls(1);
  const PlaneEquation wall{{0, 1, 0}, -3}, start{{1, 0, 0}, 4}, end{{1, 0, 0}, -4};
  MakeLinkWall(&walls[0], wall, start, end, 1, {0, 0}, match);
  AddWallCaps(&walls[0], {{0, 0, 1}, -50}, {{0, 0, 1}, 1}, {0, 0}, match);
  walls[0].next = 0;
  BuildLinkModelGrid(buffers, match, walls, {0}, 0, 0);
  const std::vector<uint16_t>& m = buffers.model[0];
  const TagPanoramaFileInfo& info = nodes[0]->Reader().fileInfo;
  const double step = 2 * kPiValue / 128;
  ASSERT_EQ(m[0], 128);
  const int row = static_cast<int>(std::lround((kPiValue / 2 - info.output_min_y) / step));
  const double polar = info.output_min_y + row * step;
  auto cell = [&](double lon) {
    const int column = static_cast<int>(std::lround((lon - info.output_min_x) / step));
    return m[4 + static_cast<size_t>(row) * m[0] + static_cast<size_t>(column)];
  };
  EXPECT_EQ(cell(-kPiValue / 2), 2000);
  EXPECT_EQ(cell(-kPiValue / 4), 2000);
  EXPECT_EQ(cell(kPiValue / 2), EncodeLinkDistance(3 / std::sin(polar)));

  // Positions on a cell boundary move one unit towards the exact value.
  for (int level = 0; level < 2; ++level) {
    const LinkModelGrid g(match, level, 0);
    for (int k : {1, 3, 40, 100}) {
      const double exact[3] = {0, 1e-6, -1e-6};  // in cells off the boundary
      for (double off : exact) {
        const int x = g.XOf(g.lonMin + (k + off) * g.step);
        const int y = g.YOf(g.polarMin + (k + off) * g.step);
        EXPECT_NE(x % 512, 0) << level << " " << k << " " << off;
        EXPECT_NE(y % 512, 0) << level << " " << k << " " << off;
        EXPECT_EQ(std::abs(x - 512 * k), 1);
        if (off != 0) {
          EXPECT_EQ(x - 512 * k, off > 0 ? 1 : -1);
        }
      }
    }
    // At the grid's first column: the unit before it, taken round the turn.
    EXPECT_EQ(g.XOf(g.lonMin), g.W - 1);
  }
}
