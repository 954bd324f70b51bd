// Gray lens images for the matching library's tests and benchmark: a
// procedural texture that can be shifted by a known offset, a constant image,
// the full-size lens JPEGs of the kept synthetic sphere capture decoded as
// the calibration tool decodes them; and a guard that cleans the matcher up
// whatever a test does.
#pragma once

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "libs/zentrava/Zentrava.h"
#include "stitch/core/RawFileReader.h"
#include "tests/support/StitchableCapture.h"

namespace zentravatest {

constexpr int kWidth = 3264, kHeight = 2448;
// Pixels per unit of the matcher's centred coordinates.
inline double HalfDiagonal() { return 0.5 * std::sqrt(3263.0 * 3263.0 + 2447.0 * 2447.0); }

// Value noise of two octaves (lattices of 8 and 3 pixels), 0 .. 255, in
// patches about a third of the image covers (a coarse noise of 256 pixels
// decides where), flat gray elsewhere; defined everywhere, so that a
// shifted copy is textured up to its borders too.
inline double Texture(double x, double y, uint32_t seed) {
  auto lattice = [seed](int64_t i, int64_t j, uint32_t octave) {
    uint32_t h = static_cast<uint32_t>(i) * 0x8DA6B343u ^ static_cast<uint32_t>(j) * 0xD8163841u ^
                 (seed + octave) * 0xCB1AB31Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return static_cast<double>(h & 0xFFFF) / 65535.0;
  };
  auto octave = [&](double step, uint32_t o) {
    const double u = x / step, v = y / step;
    const double fu = std::floor(u), fv = std::floor(v);
    const int64_t i = static_cast<int64_t>(fu), j = static_cast<int64_t>(fv);
    double a = u - fu, b = v - fv;
    a = a * a * (3 - 2 * a);
    b = b * b * (3 - 2 * b);
    const double top = lattice(i, j, o) * (1 - a) + lattice(i + 1, j, o) * a;
    const double bottom = lattice(i, j + 1, o) * (1 - a) + lattice(i + 1, j + 1, o) * a;
    return top * (1 - b) + bottom * b;
  };
  const double mask = std::min(std::max((octave(256.0, 2) - 0.55) * 8, 0.0), 1.0);
  return 128.0 + mask * (255.0 * (0.7 * octave(8.0, 0) + 0.3 * octave(3.0, 1)) - 128.0);
}

// A kWidth x kHeight texture image whose content is turned by quarterTurns
// quarter turns about the image centre (x towards y) and then moved by
// (shiftX, shiftY) pixels.
inline std::vector<uint8_t> TextureImage(uint32_t seed, int shiftX = 0, int shiftY = 0, int quarterTurns = 0) {
  const double cx = (kWidth - 1) / 2.0, cy = (kHeight - 1) / 2.0;
  std::vector<uint8_t> image(static_cast<size_t>(kWidth) * kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      double u = x - shiftX - cx, v = y - shiftY - cy;
      for (int q = 0; q < (quarterTurns % 4 + 4) % 4; ++q) {  // undo the turns
        const double t = u;
        u = v;
        v = -t;
      }
      image[static_cast<size_t>(y) * kWidth + x] = static_cast<uint8_t>(std::lround(Texture(u + cx, v + cy, seed)));
    }
  return image;
}

inline std::vector<uint8_t> ConstantImage(uint8_t value = 128) {
  return std::vector<uint8_t>(static_cast<size_t>(kWidth) * kHeight, value);
}

// Decodes a full-size lens JPEG to gray, bottom row first, as the calibration
// tool does: blue, green, red bytes, then (29 b + 150 g + 77 r + 128) >> 8.
// bgr is work room; false when the JPEG is not kWidth x kHeight or does not
// decode.
inline bool GrayBottomUp(const std::vector<uint8_t>& jpeg, std::vector<uint8_t>* bgr, std::vector<uint8_t>* gray) {
  tjhandle handle = tjInitDecompress();
  if (!handle) return false;
  bgr->resize(static_cast<size_t>(kWidth) * kHeight * 3);
  int w = 0, h = 0, sub = 0, space = 0;
  const bool ok =
      tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &w, &h, &sub, &space) == 0 && w == kWidth &&
      h == kHeight &&
      tjDecompress2(handle, jpeg.data(), jpeg.size(), bgr->data(), w, w * 3, h, TJPF_BGR,
                    TJFLAG_BOTTOMUP | TJFLAG_ACCURATEDCT) == 0;
  tjDestroy(handle);
  if (!ok) return false;
  gray->resize(static_cast<size_t>(w) * h);
  const uint8_t* p = bgr->data();
  for (size_t i = 0; i < gray->size(); ++i, p += 3)
    (*gray)[i] = static_cast<uint8_t>((29 * p[0] + 150 * p[1] + 77 * p[2] + 128) >> 8);
  return true;
}

// The 25 full-size lens JPEGs (middle exposure) of the kept synthetic capture
// of the textured sphere at infinity, and its ground truth; false when the
// capture can be neither read nor made.
inline bool SphereCaptureLenses(std::vector<std::vector<uint8_t>>* jpegs, testsupport::SyntheticTruth* truth) {
  testsupport::Bytes bytes;
  if (!testsupport::RenderedCapture(testsupport::SyntheticSceneKind::kSphere, &bytes, truth)) return false;
  RawFileReader reader;
  reader.SetBufferSource(bytes.data(), static_cast<int>(bytes.size()));
  reader.SetValidLength(static_cast<int>(bytes.size()));
  if (reader.ReadRawFile() != 0) return false;
  jpegs->assign(kOriLensCount, {});
  for (int lens = 0; lens < kOriLensCount; ++lens) {
    const int size = reader.GetJpgFileSize(2, lens, truth->middleExposure);
    if (size <= 0) return false;
    (*jpegs)[lens].resize(static_cast<size_t>(size));
    if (!reader.GetJpgFile((*jpegs)[lens].data(), 2, lens, truth->middleExposure)) return false;
  }
  return true;
}

// Cleans the process-wide matcher up when the test ends.
struct MatcherGuard {
  MatcherGuard() = default;
  ~MatcherGuard() { ConfigMatchClean(); }
  MatcherGuard(const MatcherGuard&) = delete;
  MatcherGuard& operator=(const MatcherGuard&) = delete;
};

}  // namespace zentravatest
