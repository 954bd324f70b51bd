// Padded 8-bit lens previews of a texture at infinity, rendered through a
// MatchImage's own projection with an aim of the test's choosing, so that
// a test knows the true aim the matcher should measure.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "stitch/core/LensModel.h"
#include "stitch/core/LensPose.h"
#include "stitch/core/SphereProjection.h"
#include "stitch/engine/MatchImage.h"

namespace enginetest {

// Smooth value noise over directions: about `cells` cells per radian, values
// 20 .. 235.
inline int NoiseTexture(double phi, double theta, double cells = 40) {
  auto hash = [](int a, int b) {
    uint32_t h = static_cast<uint32_t>(a) * 73856093u ^ static_cast<uint32_t>(b) * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<double>(h & 1023) / 1023.0;
  };
  // Longitude cells shrink towards the poles so that texture stays square.
  const double s = std::max(std::sin(theta), 0.05);
  const double u = (phi + 4 * M_PI) * cells * s, v = theta * cells;
  const int iu = static_cast<int>(std::floor(u)), iv = static_cast<int>(std::floor(v));
  const double fu = u - iu, fv = v - iv;
  const double a = hash(iu, iv) * (1 - fu) + hash(iu + 1, iv) * fu;
  const double b = hash(iu, iv + 1) * (1 - fu) + hash(iu + 1, iv + 1) * fu;
  return 20 + static_cast<int>(215 * (a * (1 - fv) + b * fv));
}

// The padded preview plane of `image` aimed at (yaw, polar, roll), each pixel
// the texture of its viewing direction.
inline std::vector<uint8_t> RenderLensPreview(MatchImage& image, double yaw, double polar, double roll,
                                              const std::function<int(double, double)>& texture) {
  const LensModel& model = *LensModel::Instance();
  const int W = model.PaddedWidth(), H = model.PaddedHeight();
  const double range[4] = {-M_PI, 0, M_PI, M_PI};
  const LensPose pose(&image.projection, image.centre, yaw, polar, roll, range);
  const double w = image.projection.width, h = image.projection.height;
  const double d = std::sqrt((w - 1) * (w - 1) + (h - 1) * (h - 1)) / 2;
  std::vector<uint8_t> plane(static_cast<size_t>(W) * H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      double phi, theta;
      ProjectLensToSphere(pose, (x - model.marginX - (w - 1) / 2) / d, (y - model.marginY - (h - 1) / 2) / d, &phi,
                          &theta);
      plane[static_cast<size_t>(y) * W + x] = static_cast<uint8_t>(texture(phi, theta));
    }
  return plane;
}

}  // namespace enginetest
