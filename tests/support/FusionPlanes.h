// Image pairs for the exposure fusion in its working domain, rendered from
// one synthetic radiance map at two brightness factors, with the buffers the
// preview merger hands over.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "stitch/core/ColorProcessParams.h"
#include "stitch/render/HdrFusion.h"

namespace testsupport {

struct FusionPlanes {
  // Display level (8-bit scale, black offset included) of channel c at pixel
  // (x, y) for brightness factor 1.
  using Radiance = std::function<double(int x, int y, int c)>;

  FusionPlanes(int width, int height);

  // A smooth textured scene, levels about 10 to 235, channels apart.
  static Radiance Texture(uint32_t seed);
  static Radiance Uniform(double level);

  // Working value of a display level scaled by gain above black.
  int Working(double display, double gain = 1.0) const;
  // Display level of a working value.
  double Display(int v) const;
  // image = the radiance at the factor `gain`.
  void Render(std::vector<uint16_t>& image, const Radiance& radiance, double gain);
  void Set(std::vector<uint16_t>& image, int x, int y, int c, int value) {
    image[size_t(c) * pixels + size_t(y) * width + x] = uint16_t(value);
  }
  int Get(const std::vector<uint16_t>& image, int x, int y, int c) const {
    return image[size_t(c) * pixels + size_t(y) * width + x];
  }
  // Sets all three channels of a square to one working value.
  void Square(std::vector<uint16_t>& image, int x0, int y0, int size, int value);

  // Hands the buffers over and runs a pass.
  bool Fuse(int direction, int step, int mergeMode, int lens = 0);
  uint32_t Mark(int cx, int cy) const { return fusion->Marks()[size_t(cy) * fusion->CellsX() + cx]; }
  int Cost(int cx, int cy) const { return fusion->CellCost()[size_t(cy) * fusion->CellsX() + cx]; }

  int width, height, pixels;
  ColorProcessParams params;
  std::vector<uint16_t> a, b;
  std::vector<uint32_t> cellWork;
  std::vector<uint16_t> cellCost;
  std::vector<FusionPathNode> pathArea;
  std::unique_ptr<HdrFusion> fusion;
};

}  // namespace testsupport
