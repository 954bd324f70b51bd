// The colour arithmetic of the colour-cast model: luma and chroma of linear
// blue, green, red (20-bit light), and the chroma remapping through the
// job's two chroma maps. Everything is computed in 64 bits: linear values
// reach 1,048,575 and their products with the Q14 weights pass 2^31.
#pragma once

#include <algorithm>
#include <cstdint>

#include "stitch/engine/StitchTables.h"

namespace colour_math {

constexpr int64_t kLinearMax = StitchTables::kLinearSize - 1;

struct Ycc {
  int64_t y = 0, cb = 0, cr = 0;
};

inline Ycc ToYcc(int64_t b, int64_t g, int64_t r) {
  Ycc out;
  out.y = (b * 1868 + g * 9617 + r * 4899 + 8192) >> 14;
  out.cb = (b * 8192 - g * 5427 - r * 2765) >> 14;
  out.cr = (r * 8192 - b * 1332 - g * 6860) >> 14;
  return out;
}

inline int64_t ClampLinear(int64_t v) { return std::min(std::max<int64_t>(v, 0), kLinearMax); }

// Linear light of a 14-bit cell code (the tone table is indexed by 4 x code).
inline int64_t CodeToLinear(const StitchTables& tables, int code) {
  return tables.toneDecode[std::min(std::max(4 * code, 0), 65535)];
}

// A 14-bit cell code of linear light.
inline int16_t LinearToCode(const StitchTables& tables, int64_t linear) {
  return static_cast<int16_t>((tables.toneEncode[ClampLinear(linear)] + 2) >> 2);
}

// Chroma of a colour as 16384 x (2 + chroma / Y) (u for Cb, v for Cr);
// y must be positive.
inline int64_t ChromaCode(int64_t chroma, int64_t y) { return (chroma * 16384 + 32768 * y + y / 2) / y; }

// Remaps the chroma of linear (b, g, r) through the job's chroma maps: when
// both chroma codes lie in 16384 .. 49087 (chroma -1 .. 0.996) they are
// replaced by the bilinear blend of the maps; the colour is then rebuilt
// from Y and the (possibly new) chroma and clamped to the linear range.
// A colour whose Y is not positive is left as it is (false).
inline bool RemapChroma(const StitchTables& tables, int64_t rgb[3]) {
  const Ycc ycc = ToYcc(rgb[0], rgb[1], rgb[2]);
  const int64_t y = ycc.y;
  if (y <= 0) return false;
  int64_t u = ChromaCode(ycc.cb, y), v = ChromaCode(ycc.cr, y);
  if (u >= 16384 && u <= 49087 && v >= 16384 && v <= 49087) {
    const int64_t du = u - 16384, dv = v - 16384;
    const int ix = static_cast<int>(du >> 6), iy = static_cast<int>(dv >> 6);
    const int64_t fx = du & 63, fy = dv & 63;
    const int64_t w00 = (64 - fx) * (64 - fy), w10 = fx * (64 - fy), w01 = (64 - fx) * fy, w11 = fx * fy;
    auto blend = [&](const uint16_t (*map)[StitchTables::kChromaSize]) {
      return (w00 * map[iy][ix] + w10 * map[iy][ix + 1] + w01 * map[iy + 1][ix] + w11 * map[iy + 1][ix + 1] + 2048) >>
             12;
    };
    u = blend(tables.chromaMapX);
    v = blend(tables.chromaMapY);
  }
  const int64_t cb = ((y * u + 8192) >> 14) - 2 * y;
  const int64_t cr = ((y * v + 8192) >> 14) - 2 * y;
  rgb[0] = ClampLinear((y * 16384 + 29032 * cb + 8192) >> 14);
  rgb[1] = ClampLinear((y * 16384 - 5638 * cb - 11700 * cr + 8192) >> 14);
  rgb[2] = ClampLinear((y * 16384 + 22970 * cr + 8192) >> 14);
  return true;
}

}  // namespace colour_math
