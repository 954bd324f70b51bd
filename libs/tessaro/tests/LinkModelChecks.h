// Checks of a link's two model files against the box room the pair was
// rendered in: two arrays in each, the lower name's first; 128 and 136
// columns and rows from the bounds; the distances of the cells that see a
// wall; icon elevations from the last rows; corners off the cell
// boundaries; crossings on them, the ring's crossing the seam.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libs/tessaro/PanoNode.h"
#include "tests/support/RoomPanorama.h"

namespace tessaro_test {

inline std::vector<uint8_t> ReadModelBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<uint16_t> Words(const std::vector<uint8_t>& bytes) {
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
inline size_t ReadArray(const std::vector<uint16_t>& w, size_t at, ModelArray* out) {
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

inline double DecodeLinkDistance(uint16_t v) { return (v / 2000.0) * (v / 2000.0); }

// Distance along a room direction from p to the box, and whether it meets
// a wall (not the floor or ceiling).
inline double BoxHit(const testsupport::SyntheticRoom& room, const double p[3], const double d[3], bool* wall) {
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

// What a link's model files are checked against.
struct LinkModelTruth {
  std::string files[2];                   // the coarse (0) and the fine (1) model file
  const tessaro::PanoNode* nodes[2] = {};  // the match's node A and node B
  testsupport::RoomPose poses[2];         // their poses in the room
  testsupport::SyntheticRoom room;
  double unit = 1;                        // the link's unit in metres (half the baseline)
  double iconY0 = 0, iconY1 = 0;          // the link's icon elevations (B's camera sets icon_y0)
  int firstSide = 1;                      // the side whose array comes first (the lower name)
};

inline void ExpectLinkModelsOfTheRoom(const LinkModelTruth& t) {
  constexpr double kPiValue = 3.141592653589793;
  const double unit = t.unit;
  for (int level = 0; level < 2; ++level) {
    const std::vector<uint16_t> w = Words(ReadModelBytes(t.files[level]));
    ASSERT_FALSE(w.empty()) << t.files[level];
    ModelArray arrays[2];
    const size_t middle = ReadArray(w, 0, &arrays[0]);
    ASSERT_EQ(ReadArray(w, middle, &arrays[1]), w.size()) << "two arrays fill the file";
    // The lower name first.
    const int sides[2] = {t.firstSide, 1 - t.firstSide};
    for (int a = 0; a < 2; ++a) {
      const ModelArray& m = arrays[a];
      const int side = sides[a];
      const tessaro::PanoNode& node = *t.nodes[side];
      const TagPanoramaFileInfo& info = node.Reader().fileInfo;
      const double step = level == 0 ? 2 * kPiValue / 128 : 2 * kPiValue / std::pow(2.0, 4.5) / 6;
      EXPECT_EQ(m.columns, level == 0 ? 128 : 136);
      EXPECT_EQ(m.rows, static_cast<int>((info.output_max_y - info.output_min_y) / step + 2 - 1e-9));
      // Distances of the cells that see a wall.
      std::vector<double> errors;
      double lastRow = 0;
      const testsupport::RoomPose& pose = t.poses[side];
      for (int i = 0; i < m.rows; ++i) {
        for (int j = 0; j < m.columns; ++j) {
          const double lon = std::min(info.output_min_x + j * step, info.output_max_x);
          const double polar = std::min(info.output_min_y + i * step, info.output_max_y);
          double d[3];
          pose.ToRoom(lon, polar, d);
          bool wall = false;
          const double truth = BoxHit(t.room, pose.position, d, &wall) / unit;
          const double got = DecodeLinkDistance(m.grid[static_cast<size_t>(i * m.columns + j)]);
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
        EXPECT_NEAR(side == 1 ? t.iconY0 : t.iconY1, icon, 1e-3);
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

}  // namespace tessaro_test
