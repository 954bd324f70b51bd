/*
 * Draws the depth mesh into a grid of 16-bit codes and closes the gaps. RasterizeMeshDepth first
 * marks each pixel empty, then tests the pixels in each triangle's bounding box, blending the
 * corner ranges and coding the result through DepthCode. What is still marked empty goes to
 * FillDepthHoles, which repeats FillPass until nothing changes. The empty code must therefore
 * never be produced as a depth.
 */
#include "stitch/output/DepthRaster.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2 * kPi;

// floor(v) bounded to +-2^30 (NaN gives the lower bound).
int BoundedFloor(double v) {
  // The negated test catches NaN. The bounds keep the cast to int defined and leave room for
  // adding the width later.
  if (!(v > -1073741824.0)) return -1073741824;
  if (v > 1073741824.0) return 1073741824;
  return static_cast<int>(std::floor(v));
}

// One pass over the raster: each empty pixel with a non-empty neighbour (rows
// bounded, columns wrapping) takes their rounded mean. Reports whether a pixel
// was filled and whether one stayed without a neighbour.
void FillPass(uint16_t* raster, int width, int height, bool* filled, bool* unfilled) {
  *filled = *unfilled = false;
  // Works in place, so a pixel filled here already counts as a neighbour for the pixels after it,
  // and values can spread far right and down in one pass.
  for (int row = 0; row < height; ++row) {
    for (int col = 0; col < width; ++col) {
      uint16_t& pixel = raster[static_cast<size_t>(row) * width + col];
      if (pixel != kDepthCodeEmpty) continue;
      uint32_t sum = 0, count = 0;
      for (int r = std::max(row - 1, 0); r <= std::min(row + 1, height - 1); ++r) {
        const uint16_t* line = raster + static_cast<size_t>(r) * width;
        for (int dc = -1; dc <= 1; ++dc) {
          const uint16_t value = line[(col + dc + width) % width];
          if (value != kDepthCodeEmpty) {
            sum += value;
            ++count;
          }
        }
      }
      if (count) {
        // Adding half the count rounds to nearest: a sum of 7 over 2 gives 4. Values averaged are
        // at most 65534, so the mean is never the empty code.
        pixel = static_cast<uint16_t>((sum + count / 2) / count);
        *filled = true;
      } else {
        *unfilled = true;
      }
    }
  }
}

}  // namespace

uint16_t DepthCode(double range) {
  // The negated test sends NaN to the invalid code too. A range of 2 m gives floor(61536.5) =
  // 61536.
  if (!(range >= 0.001)) return kDepthCodeInvalid;
  if (range >= 32.767) return 0;
  const double code = std::floor(65536.5 - 2000 * range);
  return static_cast<uint16_t>(std::min(std::max(code, 0.0), 65534.0));
}

void RasterizeMeshDepth(const DepthMesh& mesh, uint16_t* raster, int width, int height) {
  if (!raster || width <= 0 || height <= 0) return;
  std::fill(raster, raster + static_cast<size_t>(width) * height, kDepthCodeEmpty);
  const double rowScale = height / kPi, columnScale = width / kTwoPi;
  for (const DepthMesh::Triangle& t : mesh.Triangles()) {
    double x[3], y[3];
    for (int k = 0; k < 3; ++k) {
      x[k] = t[k]->longitude;
      y[k] = t[k]->polar;
    }
    const double xMin0 = std::min(x[0], std::min(x[1], x[2]));
    const double xMax0 = std::max(x[0], std::max(x[1], x[2]));
    // A spread above pi means the triangle crosses the seam. Longitudes 3.1, -3.1 and -3.0 become
    // about -3.183, -3.1 and -3.0, a narrow triangle again.
    if (xMax0 - xMin0 > kPi)
      for (double& v : x)
        if (v >= xMin0 + kPi) v -= kTwoPi;
    const double area = (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]);
    // The weights divide by the area, so flat triangles and NaN corners are skipped.
    if (!(std::fabs(area) > 0)) continue;
    const bool unusable = ((t[0]->flags | t[1]->flags | t[2]->flags) & kMeshVertexUnusable) != 0;

    const double xMin = std::min(x[0], std::min(x[1], x[2])), xMax = std::max(x[0], std::max(x[1], x[2]));
    const double yMin = std::min(y[0], std::min(y[1], y[2])), yMax = std::max(y[0], std::max(y[1], y[2]));
    const int rowFirst = std::max(BoundedFloor(yMin * rowScale), 0);
    const int rowLast = std::min(BoundedFloor(yMax * rowScale + 0.999), height - 1);
    const int indexFirst = BoundedFloor((xMin + kPi) * columnScale);
    // At most one full turn past the first index is visited.
    const int indexLast = std::min(BoundedFloor((xMax + kPi) * columnScale + 0.999), indexFirst + width);
    for (int row = rowFirst; row <= rowLast; ++row) {
      const double py = row * kPi / height;
      for (int m = indexFirst; m <= indexLast; ++m) {
        const double px = kTwoPi * m / width - kPi;
        // Barycentric weights; sides included.
        const double w0 = ((x[1] - px) * (y[2] - py) - (y[1] - py) * (x[2] - px)) / area;
        const double w1 = ((x[2] - px) * (y[0] - py) - (y[2] - py) * (x[0] - px)) / area;
        const double w2 = 1.0 - w0 - w1;
        if (w0 < 0 || w1 < 0 || w2 < 0) continue;
        const uint16_t code = unusable ? kDepthCodeInvalid : DepthCode(w0 * t[0]->range + w1 * t[1]->range + w2 * t[2]->range);
        // Mirrors the index and wraps those left of -pi: with width 2000, m = 0 gives column 1999
        // and m = -1 gives 0.
        const int column = ((width - 1 - m) % width + width) % width;
        raster[static_cast<size_t>(row) * width + column] = code;
      }
    }
  }
  FillDepthHoles(raster, width, height);
}

void FillDepthHoles(uint16_t* raster, int width, int height) {
  if (!raster || width <= 0 || height <= 0) return;
  for (;;) {
    bool filled, unfilled;
    FillPass(raster, width, height, &filled, &unfilled);
    // Each further pass follows one that filled a pixel, so the loop ends. A raster without
    // triangles stops after one pass, still empty.
    if (!unfilled || !filled) break;
  }
}
