/*
 * Builds matching reference and exposure images by sampling one seeded noise function at a pixel
 * and at its displaced position. Render and Fill write the greens and the three planes, then
 * derive the quarter images from the greens. Bind finally passes the buffers to an aligner, so it
 * belongs after the images are filled.
 */
#include "tests/support/AlignerPlanes.h"

#include <algorithm>
#include <cmath>

#include "stitch/render/ExposureAligner.h"
#include "stitch/render/PreviewHdrMerger.h"

namespace testsupport {

namespace {
// Periods and amplitudes pair up by index, one pair for each of the four octaves At sums.
constexpr double kPeriods[] = {48, 24, 12, 6};
constexpr double kAmplitudes[] = {1.0, 0.8, 0.6, 0.45};

// The slope is zero at 0 and 1, so neighbouring noise cells join without a crease.
double Smooth(double t) { return t * t * (3 - 2 * t); }
}  // namespace

// Hashes cell, octave and seed to a repeatable value from 0 to 1. The unsigned casts keep negative
// coordinates well defined.
double ProceduralTexture::Lattice(int64_t x, int64_t y, int octave) const {
  uint64_t h = static_cast<uint64_t>(x) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(y) * 0xC2B2AE3D27D4EB4Full ^
               (static_cast<uint64_t>(seed_) << 8 | static_cast<uint64_t>(octave)) * 0x165667B19E3779F9ull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<double>(h & 0xFFFFFF) / 16777215.0;
}

// floor, unlike a plain cast, keeps cells continuous below zero, where motion can lead. The
// weighted mean lies within ±0.5, so levels could span -88 to 332 before the limits cut them to 10
// and 235.
double ProceduralTexture::At(double x, double y) const {
  double sum = 0, total = 0;
  for (int o = 0; o < 4; ++o) {
    const double u = x / kPeriods[o], v = y / kPeriods[o];
    const double fu = std::floor(u), fv = std::floor(v);
    const int64_t iu = static_cast<int64_t>(fu), iv = static_cast<int64_t>(fv);
    const double su = Smooth(u - fu), sv = Smooth(v - fv);
    const double top = Lattice(iu, iv, o) * (1 - su) + Lattice(iu + 1, iv, o) * su;
    const double bottom = Lattice(iu, iv + 1, o) * (1 - su) + Lattice(iu + 1, iv + 1, o) * su;
    sum += kAmplitudes[o] * ((top * (1 - sv) + bottom * sv) - 0.5);
    total += kAmplitudes[o];
  }
  return std::min(std::max(122.0 + 420.0 * sum / total, 10.0), 235.0);
}

AlignerPlanes::AlignerPlanes()
    : referenceGreen(kPixels),
      exposureGreen(kPixels),
      referenceQuarter(kPixels / 16),
      exposureQuarter(kPixels / 16),
      referencePlanes(3 * kPixels),
      exposurePlanes(3 * kPixels),
      workPlanes(3 * kPixels),
      work(new uint8_t[ExposureAligner::kWorkBytes]) {}

// Level 100 gives 60, 800 and 500; levels up to 40 give 0 in plane 0.
int AlignerPlanes::PlaneValue(int plane, double level) {
  if (plane == 0) return std::max(static_cast<int>(std::lround(level)) - 40, 0);
  return static_cast<int>(std::lround(level * (plane == 1 ? 8 : 5)));
}

// greenOffset changes only the exposure green, not its planes. Below -10 it could wrap the
// unsigned samples.
void AlignerPlanes::Render(const ProceduralTexture& texture, const Motion& motion, int greenOffset) {
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const int i = y * kWidth + x;
      double dx = 0, dy = 0;
      motion(x, y, &dx, &dy);
      const double reference = texture.At(x, y), exposure = texture.At(x + dx, y + dy);
      referenceGreen[i] = static_cast<uint16_t>(std::lround(reference));
      exposureGreen[i] = static_cast<uint16_t>(std::lround(exposure) + greenOffset);
      for (int c = 0; c < 3; ++c) {
        referencePlanes[c * kPixels + i] = static_cast<uint16_t>(PlaneValue(c, reference));
        exposurePlanes[c * kPixels + i] = static_cast<uint16_t>(PlaneValue(c, exposure));
      }
    }
  UpdateQuarters();
}

void AlignerPlanes::Fill(int level) {
  std::fill(referenceGreen.begin(), referenceGreen.end(), level);
  std::fill(exposureGreen.begin(), exposureGreen.end(), level);
  for (int c = 0; c < 3; ++c) {
    std::fill(referencePlanes.begin() + c * kPixels, referencePlanes.begin() + (c + 1) * kPixels, PlaneValue(c, level));
    std::fill(exposurePlanes.begin() + c * kPixels, exposurePlanes.begin() + (c + 1) * kPixels, PlaneValue(c, level));
  }
  UpdateQuarters();
}

// Must be called again after a green is edited directly, or the quarters go stale.
void AlignerPlanes::UpdateQuarters() {
  PreviewHdrMerger::QuarterImage(referenceGreen.data(), referenceQuarter.data());
  PreviewHdrMerger::QuarterImage(exposureGreen.data(), exposureQuarter.data());
}

// The planes go in reference first, the greens and quarters exposure first; the types match, so
// the compiler cannot catch a swap. The pointers refer to this object's buffers, which must
// outlive their use.
void AlignerPlanes::Bind(ExposureAligner& aligner) {
  aligner.SetInputs(workPlanes.data(), referencePlanes.data(), exposurePlanes.data(), exposureGreen.data(),
                    referenceGreen.data(), exposureQuarter.data(), referenceQuarter.data(), work.get());
}

}  // namespace testsupport
