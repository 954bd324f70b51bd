/*
 * Renders one radiance function into two planar 16-bit images at different gains and runs the
 * fusion over them. A test fills a and b with Render or Square, calls Fuse, then reads the images,
 * marks and costs back.
 */
#include "tests/support/FusionPlanes.h"

#include <algorithm>
#include <cmath>

#include "stitch/render/HdrFusionPass.h"
#include "tests/support/AlignerPlanes.h"

namespace testsupport {

FusionPlanes::FusionPlanes(int w, int h)
    : width(w), height(h), pixels(w * h), a(3 * size_t(pixels)), b(3 * size_t(pixels)),
      cellWork(HdrFusion::CellWorkWords(w, h), 0xDEADBEEF), cellCost(HdrFusion::CellCostValues(w, h), 0xBEEF),
      pathArea(HdrFusion::PathAreaBytes(w, h) / sizeof(FusionPathNode) + 1),
      fusion(new HdrFusion(&params, w, h)) {}

FusionPlanes::Radiance FusionPlanes::Texture(uint32_t seed) {
  struct Cached {
    explicit Cached(uint32_t s) : texture(s) {}
    ProceduralTexture texture;
    int x = -1, y = -1;
    double level = 0;
  };
  auto cached = std::make_shared<Cached>(seed);
  // Copies of the function share one cache, so calls must not overlap. Render asks for the three
  // channels of a pixel in a row, which costs one texture evaluation.
  return [cached](int x, int y, int c) {
    if (x != cached->x || y != cached->y) {
      cached->x = x;
      cached->y = y;
      cached->level = cached->texture.At(x, y);
    }
    // Channels differ in contrast around 3.5: a level of 103.5 becomes 83.5, 93.5 and 103.5.
    return 3.5 + (cached->level - 3.5) * (0.8 + 0.1 * c);
  };
}

FusionPlanes::Radiance FusionPlanes::Uniform(double level) {
  return [level](int, int, int) { return level; };
}

int FusionPlanes::Working(double display, double gain) const {
  FusionDomain domain(params);
  // The gain scales just the part above domain.K; a display level below it is raised to it first.
  return std::clamp(domain.Working(domain.K + std::max(display - domain.K, 0.0) * gain), 0, 65535);
}

double FusionPlanes::Display(int v) const { return FusionDomain(params).Display(v); }

void FusionPlanes::Render(std::vector<uint16_t>& image, const Radiance& radiance, double gain) {
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) Set(image, x, y, c, Working(radiance(x, y, c), gain));
    }
  }
}

void FusionPlanes::Square(std::vector<uint16_t>& image, int x0, int y0, int size, int value) {
  for (int c = 0; c < 3; ++c) {
    for (int y = y0; y < y0 + size; ++y) {
      for (int x = x0; x < x0 + size; ++x) Set(image, x, y, c, value);
    }
  }
}

bool FusionPlanes::Fuse(int direction, int step, int mergeMode, int lens) {
  // Set again before each pass, so the pointers are current even if a vector was reallocated in
  // between.
  fusion->SetBuffers(a.data(), b.data(), cellWork.data(), cellCost.data(), pathArea.data());
  return fusion->Fuse(lens, direction, step, mergeMode);
}

}  // namespace testsupport
