// Containers and room points for the depth output tests: a container
// written by the panorama writer from a hand-made pyramid covering the whole
// sphere, the box room's LiDAR points, the room's true distances and a
// reader of the depth chunks that takes them as the container's other
// readers do.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "stitch/core/StitchContext.h"
#include "stitch/output/DepthModule.h"
#include "stitch/output/tests/DepthFixtures.h"
#include "tests/support/PanoTestPyramid.h"
#include "tests/support/LidarStream.h"
#include "tests/support/SyntheticScene.h"

namespace depthtest {

using panotest::Bytes;
using testsupport::RoomDistance;

// The bytes of a whole-sphere container at level exponent c (16,384 x 8,192
// for 28: top zoom level 12; 8,192 x 4,096 for 26: zoom level 10), made once.
inline const Bytes& SphereContainer(int c) {
  static std::map<int, Bytes> made;
  Bytes& bytes = made[c];
  if (bytes.empty()) {
    std::unique_ptr<panotest::TestPano> pano = panotest::MakeTestPano(c, 1000, 500, 0.0, TJSAMP_420);
    const std::string path = panotest::TempPath("sphere" + std::to_string(c) + ".pno");
    bytes = panotest::WriteContainer(*pano, path);
    std::remove(path.c_str());
  }
  return bytes;
}

// A whole-sphere container at level exponent c whose top level shows
// colour(longitude, polar, bgr): pixel column x at longitude
// 2 pi (W - 1 - x) / W - pi, row y at polar pi y / H. 4:4:4 tiles.
template <typename Colour>
Bytes SceneContainer(int c, const Colour& colour) {
  constexpr double kPi = 3.141592653589793;
  std::unique_ptr<panotest::TestPano> pano(new panotest::TestPano);
  pano->header = panotest::TestHeader();
  testsupport::SetPyramidGeometry(pano->pyramid, c, 1000, 500, 0.0);
  const PanoPyramidLevel& top = pano->pyramid.levels[0];
  const int W = top.width, H = top.height, T = panotest::kTile;
  Bytes tile(static_cast<size_t>(T) * T * 3);
  for (int r = 0; r < top.rows; ++r)
    for (int col = 0; col < top.columns; ++col) {
      for (int j = 0; j < T; ++j)
        for (int i = 0; i < T; ++i) {
          const int x = W - T * (col + 1) + i, y = T * r + j;
          uint8_t* bgr = &tile[(static_cast<size_t>(j) * T + i) * 3];
          if (x < 0 || y >= H) {
            bgr[0] = bgr[1] = bgr[2] = 128;
            continue;
          }
          colour(2 * kPi * (W - 1 - x) / W - kPi, kPi * y / H, bgr);
        }
      pano->jpegs.push_back(panotest::EncodeBgr(tile, T, T, TJSAMP_444, 95));
    }
  pano->jpegs.push_back(panotest::EncodeBgr(Bytes(static_cast<size_t>(T) * T * 3, 128), T, T, TJSAMP_444));
  pano->Link();
  const std::string path = panotest::TempPath("scene" + std::to_string(c) + ".pno");
  const Bytes bytes = panotest::WriteContainer(*pano, path);
  std::remove(path.c_str());
  return bytes;
}

// The calibration rig: five round red boards 12.4 cm wide, 1.2 m in front
// of the camera one above the other (50.3 cm apart, the outer ones 40
// degrees above and below the horizon), in the box room.
struct CalibrationScene {
  static constexpr double kBoard = 1.2, kSpacing = 0.503, kDisc = 0.062;
  static double DiscHeight(int k) { return kSpacing * (2 - k); }
  // The panorama: red discs on a grey room.
  static void Colour(double longitude, double polar, uint8_t* bgr) {
    const double dx = std::sin(polar) * std::cos(longitude), dy = std::sin(polar) * std::sin(longitude),
                 dz = std::cos(polar);
    bgr[0] = 100;
    bgr[1] = 110;
    bgr[2] = 120;
    if (!(dx > 1e-9)) return;
    const double y = kBoard / dx * dy, z = kBoard / dx * dz;
    for (int k = 0; k < 5; ++k)
      if (y * y + (z - DiscHeight(k)) * (z - DiscHeight(k)) <= kDisc * kDisc) {
        bgr[0] = 30;
        bgr[1] = 40;
        bgr[2] = 220;
      }
  }
  // The LiDAR of the rig with the given pose: dense enough for several
  // sweep lines across each board.
  static testsupport::LidarSceneOptions Lidar(const LidarExtrinsics& pose) {
    testsupport::LidarSceneOptions options;
    options.revolutions = 480;
    options.packetsPerRevolution = 60;
    options.sweepSpan = 600;
    for (int k = 0; k < 5; ++k) options.boards.push_back({kBoard, 0, DiscHeight(k), kDisc});
    options.extrinsics = pose;
    return options;
  }
  // The panorama's container at level exponent 26, made once.
  static const Bytes& Container() {
    static const Bytes bytes = SceneContainer(26, Colour);
    return bytes;
  }
};

// Writes the container as the job's ".tno" output and points the context at
// it with the given level exponent.
inline std::string PlaceJobContainer(int c, const std::string& name) {
  const std::string path = panotest::TempPath(name + ".tno");
  panotest::WriteFile(path, SphereContainer(c));
  StitchContext& context = *StitchContext::Instance();
  context.SetDefaults();
  context.SetOutputPath(path.c_str());
  context.SetLevelExponent(c);
  context.SetQuality(90);
  return path;
}

inline testsupport::LidarSceneOptions SparseRoom() {
  testsupport::LidarSceneOptions options;
  options.revolutions = 60;
  options.packetsPerRevolution = 120;
  return options;
}

inline double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

inline uint32_t U32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
inline uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The depth chunks as a linking reader takes them: chunks after the magic
// until fewer than 6 bytes remain; the point-cloud index at least 10,240
// bytes of 16 rows of 32 level-10 entries in order, offsets within 256 MiB
// and lengths within 1 MiB; the tiles at least their extent; the plan block
// at least 1,040 bytes; the grid of columns x rows x 2 + 8 bytes.
struct DepthChunks {
  bool lidar = false;  // all four accepted
  std::string error;
  std::map<uint16_t, std::pair<size_t, size_t>> chunks;  // tag -> payload offset, length
  const uint8_t* Payload(const Bytes& file, uint16_t tag) const { return file.data() + chunks.at(tag).first; }
  size_t Length(uint16_t tag) const { return chunks.at(tag).second; }
};

inline DepthChunks ReadDepthChunks(const Bytes& file) {
  DepthChunks out;
  size_t at = 2;
  bool accepted[4] = {};
  uint64_t extent = 0;
  while (file.size() - at >= 6) {
    const uint16_t tag = U16(&file[at]);
    const int32_t length = static_cast<int32_t>(U32(&file[at + 2]));
    at += 6;
    if (length < 0 || at + static_cast<size_t>(length) > file.size()) {
      out.error = "chunk runs past the end";
      return out;
    }
    out.chunks[tag] = {at, static_cast<size_t>(length)};
    const uint8_t* p = &file[at];
    if (tag == 0xFFD5) {
      if (length < 10240) out.error = "short cloud index";
      for (int r = 0; r < 16 && out.error.empty(); ++r)
        for (int c = 0; c < 32; ++c) {
          const uint8_t* e = p + 20 * (32 * r + c);
          if (U16(e) != 10 || U16(e + 2) != c || U16(e + 4) != r || U32(e + 12) > 0x10000000u ||
              U32(e + 16) > 0x100000u) {
            out.error = "cloud index entry out of order";
            break;
          }
          extent = std::max<uint64_t>(extent, uint64_t{U32(e + 12)} + U32(e + 16));
        }
      accepted[0] = out.error.empty();
    } else if (tag == 0xFFD6) {
      accepted[1] = static_cast<uint64_t>(length) >= extent;
    } else if (tag == 0xFFD7) {
      accepted[2] = length >= 1040;
    } else if (tag == 0xFFD8) {
      accepted[3] = length >= 8 && static_cast<size_t>(length) == U16(p) * size_t{U16(p + 2)} * 2 + 8;
    }
    at += static_cast<size_t>(length);
  }
  out.lidar = accepted[0] && accepted[1] && accepted[2] && accepted[3];
  return out;
}

// A PNG in memory as RGBA pixels.
struct RgbaImage {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  const uint8_t* At(int x, int y) const { return &pixels[(static_cast<size_t>(y) * width + x) * 4]; }
};

inline RgbaImage DecodePng(const uint8_t* data, size_t size) {
  RgbaImage out;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data, size)) return out;
  image.format = PNG_FORMAT_RGBA;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    out.pixels.clear();
    return out;
  }
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  return out;
}

}  // namespace depthtest
