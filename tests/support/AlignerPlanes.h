// Planes for the exposure aligner as the preview HDR merger hands them over,
// rendered from a procedural texture under a known motion between the
// reference and the exposure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class ExposureAligner;

namespace testsupport {

// A smooth, seeded, non-repeating texture: value noise of periods 48 to 6
// pixels, levels about 10 to 235.
class ProceduralTexture {
public:
  explicit ProceduralTexture(uint32_t seed) : seed_(seed) {}
  double At(double x, double y) const;

private:
  double Lattice(int64_t x, int64_t y, int octave) const;
  uint32_t seed_;
};

// The motion between reference and exposure: the exposure pixel (x, y) shows
// what the reference shows at (x + dx, y + dy) (frame pixels, stored rows).
using Motion = std::function<void(double x, double y, double* dx, double* dy)>;

struct AlignerPlanes {
  static constexpr int kWidth = 1632;
  static constexpr int kHeight = 1224;
  static constexpr int kPixels = kWidth * kHeight;

  AlignerPlanes();

  // Reference green = the texture, exposure green = the texture moved by
  // `motion`; the three exposure planes are the exposure's level scaled per
  // plane (plane 0 = level - 40, so it has zeros), and the reference planes
  // the same of the reference; quarters as the merger makes them. The
  // exposure green is brighter than the reference by `greenOffset` levels.
  void Render(const ProceduralTexture& texture, const Motion& motion, int greenOffset = 0);
  // Every green and plane at one level.
  void Fill(int level);
  // Recomputes both quarters from the greens.
  void UpdateQuarters();
  void Bind(ExposureAligner& aligner);

  static int PlaneValue(int plane, double level);

  std::vector<uint16_t> referenceGreen, exposureGreen, referenceQuarter, exposureQuarter;
  std::vector<uint16_t> referencePlanes, exposurePlanes, workPlanes;
  std::unique_ptr<uint8_t[]> work;
};

}  // namespace testsupport
