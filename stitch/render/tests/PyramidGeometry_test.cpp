#include "stitch/render/PyramidGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "stitch/core/OriRecords.h"
#include "stitch/output/PanoFileReading.h"

namespace {

constexpr double kPyramidGeometryPi = 3.14159265358979323846;

// A full-turn cell grid of nx x ny cells.
// first row starting at colatitude minY.
PanoPyramid Grid(int nx, int ny, double minY = 0.2) {
  PanoPyramid p;
  p.cellStep = 2 * kPyramidGeometryPi / nx;
  p.cellOriginLongitude = -kPyramidGeometryPi - p.cellStep;
  p.cellOriginPolar = minY - p.cellStep;
  p.panoBounds = {1, 1, nx, ny};
  p.contentBounds = p.panoBounds;
  return p;
}

TEST(PyramidGeometry, LevelsAndTileGrids) {
  struct Case {
    int c, nx, ny;
    int last;
    std::vector<int> widths;  // from level 0
    int columns0, rows0, lastColumnWidth;
  };
  const Case cases[] = {
      {28, 1024, 512, 12, {16384, 11585, 8192, 5793, 4096, 2896, 2048, 1448, 1024, 724, 512, 362, 256}, 64, 32, 256},
      {16, 1024, 512, 0, {256}, 1, 1, 256},
      {17, 1024, 512, 1, {362, 256}, 2, 1, 106},
      {21, 1024, 512, 5, {1448, 1024, 724, 512, 362, 256}, 6, 3, 168},  // 1448 = 5 x 256 + 168
  };
  for (const Case& c : cases) {
    PanoPyramid p = Grid(c.nx, c.ny);
    ASSERT_TRUE(SetPyramidLevels(p, c.c, 256)) << c.c;
    EXPECT_EQ(p.lastLevel, c.last) << c.c;
    for (size_t k = 0; k < c.widths.size(); ++k) EXPECT_EQ(p.levels[k].width, c.widths[k]) << c.c << " " << k;
    EXPECT_EQ(p.levels[0].columns, c.columns0) << c.c;
    EXPECT_EQ(p.levels[0].rows, c.rows0) << c.c;
    EXPECT_EQ(p.levels[0].width - (p.levels[0].columns - 1) * 256, c.lastColumnWidth) << c.c;
    EXPECT_EQ(p.levels[c.last].columns, 1) << c.c;
    EXPECT_NEAR(p.scale, c.nx * std::pow(2.0, -c.c / 2.0), 1e-12);
    // Grids of levels v and v + 2 nest by 2: every tile two levels up
    // covers two columns and two rows of tiles (the last one possibly one).
    for (int v = 0; v + 2 <= p.lastLevel; ++v) {
      EXPECT_EQ((p.levels[v].columns + 1) / 2, p.levels[v + 2].columns) << c.c << " " << v;
      EXPECT_EQ((p.levels[v].rows + 1) / 2, p.levels[v + 2].rows) << c.c << " " << v;
    }
    // Each level's grid covers the level.
    for (int v = 0; v <= p.lastLevel; ++v) {
      EXPECT_GE(p.levels[v].columns * 256, p.levels[v].width);
      EXPECT_GE(p.levels[v].rows * 256, p.levels[v].height);
    }
  }
}

TEST(PyramidGeometry, BadInputIsRefused) {
  PanoPyramid p = Grid(1024, 512);
  EXPECT_FALSE(SetPyramidLevels(p, 28, 512));   // tile above 256
  EXPECT_FALSE(SetPyramidLevels(p, 31, 256));   // level 0 above 32,768
  EXPECT_TRUE(SetPyramidLevels(p, 30, 256));    // exactly 32,768
  PanoPyramid inverted = Grid(1024, 512);
  inverted.panoBounds = {10, 10, 5, 20};
  EXPECT_FALSE(SetPyramidLevels(inverted, 28, 256));
  PanoPyramid empty;
  EXPECT_FALSE(SetPyramidLevels(empty, 28, 256));
}

// For the pyramids a container can hold (L = 10, 11, 12) the level sizes
// and tile grids are the ones the container readers recompute from the
// file info's angles, also where sqrt(2)^(c-k) x ny / nx lies on a .5 tie.
TEST(PyramidGeometry, ContainerReadersAgree) {
  const struct {
    int c, nx, ny;
    double minY;
  } cases[] = {{28, 1024, 334, 0.5}, {26, 1024, 334, 0.5}, {27, 1024, 334, 0.5},
               {28, 1000, 437, 0.2},  {26, 2048, 801, 0.5}, {28, 1024, 423, 0.2}};
  for (const auto& c : cases) {
    PanoPyramid p = Grid(c.nx, c.ny, c.minY);
    ASSERT_TRUE(SetPyramidLevels(p, c.c, 256));
    const int L = p.lastLevel;
    ASSERT_GE(L, 10);
    TagPanoramaFileInfo info;
    std::memset(&info, 0, sizeof info);
    info.info_version = 1;
    info.mosaic_pixel_size = 256;
    info.max_zoom_level = L;
    std::strcpy(info.pano_name, "pano");
    std::strcpy(info.pano_id, "ABCDEFGHIJKLMN");
    const PanoBoundAngles a = BoundAngles(p.panoBounds, p.cellStep, p.cellOriginLongitude, p.cellOriginPolar);
    info.output_min_x = info.content_min_x = a.minX;
    info.output_max_x = info.content_max_x = a.maxX;
    info.output_min_y = info.content_min_y = a.minY;
    info.output_max_y = info.content_max_y = a.maxY;
    info.pixel_scale = p.scale * p.cellStep;
    info.jpeg_quality = 90;
    for (int k = 0; k <= L; ++k) {
      info.level_width[k] = p.levels[L - k].width;
      info.level_height[k] = p.levels[L - k].height;
      info.level_columns[k] = p.levels[L - k].columns;
      info.level_rows[k] = p.levels[L - k].rows;
    }
    EXPECT_TRUE(IsValidPanoFileInfo(info)) << c.c << " " << c.nx << " x " << c.ny;
  }
}

}  // namespace
