/*
 * Turns a synthetic room and a pose into the pieces of a panorama container: picture, tile
 * painter, depth grid, point cloud and floor plan. RoomPose::ToRoom maps each panorama direction
 * into the room, and the picture, the grid and the cloud go through it, so they agree on geometry.
 * WriteRoomPanorama drives the whole path: build the scene, render the picture if tiles are
 * painted, fill the container options, write the file. The painter refers to the picture by
 * pointer, so the picture has to stay in place until the writer has run.
 */
#include "tests/support/RoomPanorama.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "stitch/output/PointCloudChunks.h"

namespace testsupport {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kSide = 256;
constexpr int kCloudUnitsWide = 16384;  // level-12 grid over the whole sphere
constexpr int kCloudTileUnits = 512;

// Appends the low 16 bits of v, low byte first; higher bits are dropped.
void PutU16(std::vector<uint8_t>& out, int v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

// Clamps before the sRGB conversion, so radiance above 1 saturates at 255 instead of wrapping in
// the cast.
uint8_t ToByte(float linear) {
  const double v = LinearToSrgb(std::min(1.0, std::max(0.0, static_cast<double>(linear))));
  return static_cast<uint8_t>(std::lround(v * 255.0));
}

// The picture's column nearest to lon (columns wrap) and row nearest to polar.
int PictureColumn(const RoomPanorama& p, double lon) {
  const double scale = p.width / (2 * kPi);
  // Adding 0.5 before the floor picks the nearest column. At lon = pi in a picture 2048 wide this
  // gives 2048, which the remainder folds back to column 0; a longitude below -pi leaves a
  // negative remainder, corrected on the next line.
  const int m = static_cast<int>(std::floor((lon + kPi) * scale + 0.5)) % p.width;
  return m < 0 ? m + p.width : m;
}
int PictureRow(const RoomPanorama& p, double polar) {
  const double scale = p.width / (2 * kPi);
  // Rows do not wrap: a polar angle past either pole takes the first or last picture row.
  return std::min(std::max(static_cast<int>(polar * scale + 0.5), 0), p.height - 1);
}

// One tile of a level w pixels wide as the means of the f x f blocks of the
// level f times as wide that its pixels cover, that level sampling the
// picture's nearest pixel; pixels of that level past its width are black.
// The picture pixels a block covers are counted once per column and once per
// row, so a pixel costs the few distinct picture pixels, not f x f samples.
void PaintMeanOfTop(const RoomPanorama& p, double polarMin, int w, int f, int column, int row, uint8_t* rgb) {
  const int top = w * f;
  std::vector<std::pair<int, int>> columns, rows;  // (picture index, count)
  // Run-length counting: an index is merged only with the entry just before it. That suffices
  // because successive samples move steadily across the picture; an index that comes back after
  // the wrap gets a second entry, and the sums still come out right.
  const auto add = [](std::vector<std::pair<int, int>>& list, int index) {
    if (!list.empty() && list.back().first == index)
      ++list.back().second;
    else
      list.push_back({index, 1});
  };
  for (int j = 0; j < kSide; ++j) {
    rows.clear();
    for (int b = 0; b < f; ++b) {
      add(rows, PictureRow(p, polarMin + ((kSide * row + j) * f + b) * 2 * kPi / top));
    }
    for (int i = 0; i < kSide; ++i) {
      uint8_t* out = rgb + (static_cast<size_t>(j) * kSide + i) * 3;
      // Levels count columns from the right edge, so tiles are mirrored against them: in tile
      // column 0 the leftmost pixel is m = 255 and the rightmost m = 0.
      const int m = kSide * (column + 1) - 1 - i;  // column from the right edge
      columns.clear();
      for (int a = 0; a < f; ++a) {
        const int k = m * f + a;
        // As top is w * f, a block lies either wholly inside the level or wholly past it, so this
        // never darkens part of a block; one past the edge leaves the list empty and the sums
        // zero.
        if (k >= top) break;  // black
        add(columns, PictureColumn(p, -kPi + k * 2 * kPi / top));
      }
      long sum[3] = {0, 0, 0};
      for (const auto& r : rows)
        for (const auto& c : columns) {
          // Each distinct picture pixel is weighted by its row count times its column count;
          // inside the level these weights add up to f * f, the divisor below.
          const uint8_t* from = &p.rgb[(static_cast<size_t>(r.first) * p.width + c.first) * 3];
          for (int ch = 0; ch < 3; ++ch) sum[ch] += static_cast<long>(from[ch]) * r.second * c.second;
        }
      const long n = static_cast<long>(f) * f;
      // Adding n / 2 rounds the mean to nearest rather than down.
      for (int ch = 0; ch < 3; ++ch) out[ch] = static_cast<uint8_t>((sum[ch] + n / 2) / n);
    }
  }
}

RoomPanorama RenderPicture(const SyntheticScene& scene, const RoomPose& pose, int width) {
  RoomPanorama p;
  p.width = width;
  // The extra row gives both poles a row of their own: with an even width, y = 0 is the zenith and
  // y = width / 2 lies at polar angle pi.
  p.height = width / 2 + 1;
  p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
  for (int y = 0; y < p.height; ++y)
    for (int m = 0; m < p.width; ++m) {
      double d[3];
      pose.ToRoom(-kPi + m * 2 * kPi / width, y * 2 * kPi / width, d);
      float rgb[3];
      scene.Radiance(pose.position, d, rgb);
      uint8_t* out = &p.rgb[(static_cast<size_t>(y) * p.width + m) * 3];
      for (int k = 0; k < 3; ++k) out[k] = ToByte(rgb[k]);
    }
  return p;
}

// Makes 32 x 16 tiles in row-major order, four bytes a point. The units span 2 pi over 16384
// columns and pi over 8192 rows, so the angular step is equal both ways. The step must be positive
// for the loops to end; the caller passes at least 2.
std::vector<std::vector<uint8_t>> RoomCloudTiles(const SyntheticScene& scene, const RoomPose& pose, int step) {
  std::vector<std::vector<uint8_t>> tiles(32 * 16);
  for (int row = 0; row < 16; ++row)
    for (int column = 0; column < 32; ++column) {
      std::vector<uint8_t>& tile = tiles[static_cast<size_t>(row) * 32 + column];
      // Starting at half a step centres the points in the tile: step 64 gives 32, 96, ... 480,
      // which is 8 x 8 points.
      for (int ly = step / 2; ly < kCloudTileUnits; ly += step)
        for (int lx = step / 2; lx < kCloudTileUnits; lx += step) {
          const int x = column * kCloudTileUnits + lx, y = row * kCloudTileUnits + ly;
          const double lon = -kPi + x * 2 * kPi / kCloudUnitsWide, polar = y * kPi / (kCloudUnitsWide / 2);
          const int depth = CloudDepthCode(RoomTrueDistance(scene, pose, lon, polar));
          tile.push_back(static_cast<uint8_t>(lx >> 1));
          tile.push_back(static_cast<uint8_t>(ly >> 1));
          // A tile coordinate needs 9 bits: its upper eight fill a byte above and its lowest is
          // bit 0 here. The other seven bits of these two bytes carry the depth code, low part
          // first, so 14 bits of it are kept. Code 1000 is 7 * 128 + 104, stored as 208 and 14
          // before the coordinate bits are added.
          tile.push_back(static_cast<uint8_t>((lx & 1) | ((depth << 1) & 0xFF)));
          tile.push_back(static_cast<uint8_t>((ly & 1) | ((depth >> 6) & 0xFE)));
        }
    }
  return tiles;
}

// The floor seen from above at 1 cm a pixel: floor grey, the camera's spot red.
std::vector<uint8_t> RoomPlanPng(const SyntheticRoom& room, const RoomPose& pose, int32_t header[4]) {
  const int w = static_cast<int>(std::lround((room.max[0] - room.min[0]) * 100));
  const int h = static_cast<int>(std::lround((room.max[1] - room.min[1]) * 100));
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4, 0);
  const int cx = static_cast<int>((pose.position[0] - room.min[0]) * 100);
  // Image rows run downwards while the room's y runs upwards, so the row is measured from max[1].
  const int cy = static_cast<int>((room.max[1] - pose.position[1]) * 100);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* px = &rgba[(static_cast<size_t>(y) * w + x) * 4];
      // Marks a 7 x 7 pixel square around the camera, cut off where it meets the plan's edge.
      const bool camera = std::abs(x - cx) <= 3 && std::abs(y - cy) <= 3;
      px[0] = camera ? 220 : 128;
      px[1] = camera ? 30 : 128;
      px[2] = camera ? 30 : 128;
      px[3] = 255;
    }
  header[0] = cx;
  header[1] = cy;
  header[2] = header[3] = 0;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  std::vector<uint8_t> png;
  // With a null buffer libpng only reports the size the encoded image needs; the second call does
  // the writing into a buffer of that size.
  if (png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 4 * w, nullptr)) {
    png.resize(size);
    if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgba.data(), 4 * w, nullptr)) png.clear();
    png.resize(size);
  }
  return png;
}

}  // namespace

void RoomPose::ToRoom(double lon, double polar, double out[3]) const {
  const double v[3] = {std::cos(lon) * std::sin(polar), std::sin(lon) * std::sin(polar), std::cos(polar)};
  // V: Rodrigues rotation by tilt about k = (-sin az, cos az, 0).
  const double k[3] = {-std::sin(tiltAzimuth), std::cos(tiltAzimuth), 0};
  const double c = std::cos(tilt), s = std::sin(tilt);
  const double kv = k[0] * v[0] + k[1] * v[1] + k[2] * v[2];
  const double cross[3] = {k[1] * v[2] - k[2] * v[1], k[2] * v[0] - k[0] * v[2], k[0] * v[1] - k[1] * v[0]};
  double t[3];
  // Tilt comes first and yaw last, so tiltAzimuth is measured in the panorama's own frame and yaw
  // turns the tilted result about the vertical. With yaw and tiltAzimuth 0, the zenith (0, 0, 1)
  // goes to (sin tilt, 0, cos tilt). A tilt of 0 leaves v unchanged whatever the azimuth.
  for (int i = 0; i < 3; ++i) t[i] = v[i] * c + cross[i] * s + k[i] * kv * (1 - c);
  const double cy = std::cos(yaw), sy = std::sin(yaw);
  out[0] = cy * t[0] - sy * t[1];
  out[1] = sy * t[0] + cy * t[1];
  out[2] = t[2];
}

SyntheticRoom RoomPanoramaOptions::EdgedRoom() {
  SyntheticRoom room;
  room.edges = true;
  return room;
}

SyntheticScene MakeRoomScene(const RoomPanoramaOptions& options) {
  SyntheticScene scene = SyntheticScene::Procedural(options.textureSeed, options.textureWidth);
  scene.SetKind(SyntheticSceneKind::kRoom);
  scene.SetRoom(options.room);
  return scene;
}

double RoomTrueDistance(const SyntheticScene& scene, const RoomPose& pose, double lon, double polar) {
  double d[3];
  pose.ToRoom(lon, polar, d);
  return scene.Distance(pose.position, d);
}

// Four 16-bit values come first (columns, rows, two zeros), then the depth codes row by row. Rows
// use the column step too: 256 steps of 2 pi / 512 reach exactly pi, so the last of the 257 rows
// is the nadir.
std::vector<uint8_t> RoomDepthGrid(const SyntheticScene& scene, const RoomPose& pose) {
  std::vector<uint8_t> grid;
  grid.reserve(kDepthGridBytes);
  PutU16(grid, kDepthGridColumns);
  PutU16(grid, kDepthGridRows);
  PutU16(grid, 0);
  PutU16(grid, 0);
  const double step = 2 * kPi / kDepthGridColumns;
  for (int r = 0; r < kDepthGridRows; ++r)
    for (int c = 0; c < kDepthGridColumns; ++c)
      PutU16(grid, CloudDepthCode(RoomTrueDistance(scene, pose, -kPi + c * step, r * step)));
  return grid;
}

PanoTestOptions RoomContainerOptions(const RoomPanoramaOptions& options, const SyntheticScene& scene,
                                     const RoomPanorama& picture) {
  PanoTestOptions o;
  o.topLevel = options.topLevel;
  o.polarMin = 0;
  o.polarMax = 3.08;
  o.identifier = options.identifier;
  o.header = options.header;
  // Markers are the fallback: either painted or flat tiles switch them off.
  o.markerTiles = !options.paintTiles && !options.flatTiles;
  if (options.paintTiles) {
    const RoomPanorama* p = &picture;
    const double polarMin = o.polarMin;
    const int top = options.topLevel;
    const bool meanLevels = options.meanLevels;
    // Everything but the picture is captured by value, so the painter does not depend on the
    // options objects staying alive.
    o.painter = [p, polarMin, top, meanLevels](int level, int column, int row, uint8_t* rgb) {
      // Equals 256 * 2^(level / 2), rounded: level 10 is 8192 pixels wide, level 9 is 5793 and
      // level 8 is 4096.
      const int w = static_cast<int>(kSide * std::pow(2.0, top / 2.0) / std::pow(std::sqrt(2.0), top - level) + 0.5);
      // Only an even distance gives a whole-number block size: top 10 and level 8 give f = 2. The
      // top level and odd distances sample the picture directly even when meanLevels is set.
      if (meanLevels && level < top && (top - level) % 2 == 0) {
        PaintMeanOfTop(*p, polarMin, w, 1 << ((top - level) / 2), column, row, rgb);
        return;
      }
      // The picture column of each tile column (-1: past the level's width,
      // black) and the picture row of each tile row, found once a tile.
      int columns[kSide];
      for (int i = 0; i < kSide; ++i) {
        const int m = kSide * (column + 1) - 1 - i;  // column from the right edge
        columns[i] = m >= w ? -1 : PictureColumn(*p, -kPi + m * 2 * kPi / w);
      }
      for (int j = 0; j < kSide; ++j) {
        const uint8_t* line =
            &p->rgb[static_cast<size_t>(PictureRow(*p, polarMin + (kSide * row + j) * 2 * kPi / w)) * p->width * 3];
        for (int i = 0; i < kSide; ++i) {
          uint8_t* out = rgb + (static_cast<size_t>(j) * kSide + i) * 3;
          if (columns[i] < 0) {
            out[0] = out[1] = out[2] = 0;
            continue;
          }
          const uint8_t* from = line + static_cast<size_t>(columns[i]) * 3;
          out[0] = from[0];
          out[1] = from[1];
          out[2] = from[2];
        }
      }
    };
  }
  if (options.depthGrid) {
    o.depthGrid = true;
    o.depthGridBytes = RoomDepthGrid(scene, options.pose);
  }
  if (options.pointCloud) {
    o.pointCloud = true;
    // The floor of 2 keeps the tile loops advancing for a zero or negative cloudStep.
    o.cloudTiles = RoomCloudTiles(scene, options.pose, std::max(options.cloudStep, 2));
  }
  if (options.plan) {
    o.plan = true;
    o.planPng = RoomPlanPng(options.room, options.pose, o.planHeader);
  }
  return o;
}

bool WriteRoomPanorama(const std::string& path, const RoomPanoramaOptions& options, RoomPanorama* out) {
  const SyntheticScene scene = MakeRoomScene(options);
  RoomPanorama picture;
  // Without painted tiles no painter is installed, so the costly rendering is skipped and the
  // picture stays empty.
  if (options.paintTiles) picture = RenderPicture(scene, options.pose, options.pictureWidth);
  const PanoTestOptions o = RoomContainerOptions(options, scene, picture);
  const bool written = WritePanoTestFile(path, o, &picture.file);
  // The move must follow the write, because the painter reads this local picture while the file is
  // written. The caller gets the picture even if writing failed.
  if (out) *out = std::move(picture);
  return written;
}

bool WriteRoomTruth(const std::string& path, const SyntheticRoom& room, const std::vector<RoomPose>& poses) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) return false;
  std::fprintf(f, "room %.9g %.9g %.9g %.9g %.9g %.9g\n", room.min[0], room.min[1], room.min[2], room.max[0],
               room.max[1], room.max[2]);
  for (const RoomPose& p : poses)
    std::fprintf(f, "pose %.9g %.9g %.9g %.9g %.9g %.9g\n", p.position[0], p.position[1], p.position[2], p.yaw,
                 p.tiltAzimuth, p.tilt);
  // Buffered output may fail only when flushed, so the result of closing counts towards success.
  return std::fclose(f) == 0;
}

}  // namespace testsupport
