/*
 * Repairs the top level in place, from the extra columns at the right of each row. Both functions
 * write to columns below t and read their sources from t upwards, so no source pixel is
 * overwritten. t must be at least 8, as E would otherwise be 0.
 */
#include "apps/utilities/PanoRepair.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

void RepairExtendedSeam(uint8_t* level, int t, int u, int v) {
  const uint32_t E = static_cast<uint32_t>(t / 8);
  // Fixed-point 1/E with 22 fraction bits. For E = 1024, F is 4096; at H = 256, own 200 and next
  // 100 give 128000 * F >> 22 = 125. The sum stays below 2^32, as the weights add up to E.
  const uint32_t F = (1u << 22) / E;
  for (int y = 0; y < u; ++y) {
    uint8_t* row = level + static_cast<size_t>(y) * v * 3;
    for (uint32_t H = 0; H < E; ++H)
      for (int c = 0; c < 3; ++c) {
        const uint32_t own = row[H * 3 + c];
        const uint32_t next = row[(t + H) * 3 + c];
        row[H * 3 + c] = static_cast<uint8_t>(((H * own + (E - H) * next) * F + (1u << 21)) >> 22);
      }
  }
}

void RepairExtendedPoles(uint8_t* level, int t, int u, int v) {
  const int E = t / 8;
  const double J = 6.28318530717958 / t;
  std::vector<double> sinA(t), cosA(t);
  for (int K = 0; K < 2; ++K) {
    for (int j = 0; j < t; ++j) {
      // The caps turn in opposite directions: column 0 points up from the top cap's centre and
      // down from the bottom one's.
      const double a = K == 0 ? 4.712388980384685 - (3.14159265358979 - j * J)
                              : (3.14159265358979 - j * J) + 1.570796326794895;
      sinA[j] = std::sin(a);
      cosA[j] = std::cos(a);
    }
    const int capTop = 2 * K * E;  // first buffer row of this cap
    for (int i = 0; i < E - t / 1024; ++i) {
      const int row = K == 0 ? i : u - 1 - i;
      const double theta = K == 0 ? row * J : 3.14159265358979 - row * J;
      // One row is one cap pixel: at the top rho equals i, so it stays below E.
      const double rho = theta * E / 0.7853981633974475;
      // For t = 8192 the picture's share is 0 up to row 512 and 252 / 504 = 0.5 at row 764.
      const double O = std::max(0.0, static_cast<double>(i - t / 16) / static_cast<double>(t / 16 - t / 1024));
      uint8_t* out = level + static_cast<size_t>(row) * v * 3;
      for (int j = 0; j < t; ++j) {
        const double x = cosA[j] * rho + E;
        const double y = (2 * K + 1) * E - sinA[j] * rho;
        const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
        const double fx = x - x0, fy = y - y0;
        // The neighbours stay inside the cap's square.
        const int x1 = std::min(x0 + 1, 2 * E - 1), y1 = std::min(y0 + 1, capTop + 2 * E - 1);
        const auto at = [&](int cx, int cy) { return level + (static_cast<size_t>(cy) * v + t + E + cx) * 3; };
        const uint8_t* p00 = at(x0, y0);
        const uint8_t* p10 = at(x1, y0);
        const uint8_t* p01 = at(x0, y1);
        const uint8_t* p11 = at(x1, y1);
        const double w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy;
        const double w11 = 1 - w00 - w10 - w01;
        for (int c = 0; c < 3; ++c) {
          const double sample = p00[c] * w00 + p10[c] * w10 + p01[c] * w01 + p11[c] * w11;
          out[j * 3 + c] = static_cast<uint8_t>(static_cast<int>(sample * (1 - O) + out[j * 3 + c] * O + 0.5));
        }
      }
    }
  }
}

