// Hand-built inputs of the tile render pass: small tiles, tone tables with
// simple closed forms, flat lens images and uniform lens maps. Shared by the
// tests of both editions.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "stitch/render/PanoTile.h"
#include "stitch/render/TileRenderPass.h"
#include "stitch/engine/StitchTables.h"

namespace tilerendertest {

constexpr int kT = 16;  // tile side of the hand-built tiles
constexpr int kBlocks = kT / 4;

// Hand-made tables: tone code c stands for linear light 16 c, the bright
// encoder inverts that, the wide encoder takes half of it (so that the
// render's 1.5 x stays below the top code), the chroma maps are the
// identity, no shading.
struct HandTables {
  std::vector<int32_t> decode = std::vector<int32_t>(65536), wide = std::vector<int32_t>(1 << 21),
                       colour = std::vector<int32_t>(65536, 0);
  std::vector<uint16_t> bright = std::vector<uint16_t>(1 << 20), mapX = std::vector<uint16_t>(512 * 512),
                        mapY = std::vector<uint16_t>(512 * 512), curves = std::vector<uint16_t>(64 * 33 * 257, 0);
  std::vector<uint16_t> shading[3] = {std::vector<uint16_t>(65536, 0), std::vector<uint16_t>(65536, 0),
                                      std::vector<uint16_t>(65536, 0)};
  TileRenderTables t;

  HandTables() {
    for (int c = 0; c < 65536; ++c) decode[c] = std::max(1, 16 * c);
    for (int l = 0; l < (1 << 21); ++l) wide[l] = l / 32;
    for (int l = 0; l < (1 << 20); ++l) bright[l] = static_cast<uint16_t>(std::min(65280, l / 16));
    for (int y = 0; y < 512; ++y)
      for (int x = 0; x < 512; ++x) {
        mapX[y * 512 + x] = static_cast<uint16_t>(64 * x + 16384);
        mapY[y * 512 + x] = static_cast<uint16_t>(64 * y + 16384);
      }
    for (int c = 0; c < 3; ++c) t.shading[c] = shading[c].data();
    t.toneDecode = decode.data();
    t.toneEncodeWide = wide.data();
    t.toneEncodeBright = bright.data();
    t.chromaMapX = mapX.data();
    t.chromaMapY = mapY.data();
    t.colourTable = colour.data();
    t.directionCurves = curves.data();
    for (int k = 0; k < 3; ++k) t.matrix[k][2 - k] = 256;  // blue from blue, green from green, red from red
    t.PackToneTables();
  }
};

inline HandTables& Tables() {
  static HandTables* tables = new HandTables;
  return *tables;
}

// The job's own tone curves (bracket merge, brightness knee), shading and
// chroma maps, a random colour table and made-up direction curves; t reads
// them through the plain tone encoders, with a colour matrix that mixes a
// little of every channel into every other.
struct JobTables {
  std::unique_ptr<StitchTables> tables{new StitchTables()};
  std::vector<uint16_t> curves = std::vector<uint16_t>(64 * 33 * 257);
  TileRenderTables t;

  explicit JobTables(unsigned seed) {
    tables->BuildColourCurves(25, 1, 1, nullptr, 10, 1.3);
    tables->ApplyStoredChroma(nullptr, nullptr, 0, 0);
    std::mt19937 random(seed);
    for (auto& row : tables->colourTable)
      for (int32_t& e : row) e = static_cast<int32_t>(random() % 30000);
    for (size_t i = 0; i < curves.size(); ++i) curves[i] = static_cast<uint16_t>((i % 257) * 255 + (i / 257) % 97);
    for (int c = 0; c < 3; ++c) t.shading[c] = tables->lensTypeShading[c];
    t.toneEncodeWide = tables->toneEncodeWide;
    t.toneDecode = tables->toneDecode;
    t.toneEncodeBright = tables->toneEncodeBright;
    t.chromaMapX = &tables->chromaMapX[0][0];
    t.chromaMapY = &tables->chromaMapY[0][0];
    t.colourTable = &tables->colourTable[0][0];
    t.directionCurves = curves.data();
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) t.matrix[r][c] = r == 2 - c ? 230 : 13;
  }
};

// A flat full-resolution lens image small enough for a test: Y rows of 128
// samples with the renderer's margins, neutral chroma.
struct FlatLens {
  std::vector<uint16_t> y = std::vector<uint16_t>(128 * 96), uv = std::vector<uint16_t>(2 * 64 * 48, 2048);
  TileLensInput input;
  FlatLens(int lens, uint16_t luma) {
    std::fill(y.begin(), y.end(), luma);
    input.lens = lens;
    input.y = y.data() + 24 * 128 + 32;
    input.uv = uv.data() + 12 * 64 + 16;
    input.yRowLength = 128;
    input.yPlaneSize = 128 * 96;
    input.width = 32;
    input.height = 24;
  }
};

inline std::unique_ptr<TileLensMap> UniformMap(int lens, int weight, int overlap) {
  std::unique_ptr<TileLensMap> map(new TileLensMap());
  map->lens = lens;
  for (int r = 0; r <= kBlocks; ++r)
    for (int c = 0; c <= kBlocks; ++c) {
      TileLensMapEntry& e = map->At(r, c);
      e.sourceX = e.sourceY = 32 * 10;
      e.colatitude = 4096;
      e.longitude = 100;
      e.weight = static_cast<uint16_t>(weight);
      e.overlap = static_cast<uint16_t>(overlap);
    }
  return map;
}

}  // namespace tilerendertest
