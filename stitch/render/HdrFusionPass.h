// Working state of one fusion pass: the working-domain tables and the ratio
// histograms. Allocated, zeroed and freed by every pass.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>

#include "stitch/render/HdrFusion.h"

// The working domain: an 8-bit display value x has the working value
// (x^P - lo) * S, so the black offset K maps to 0 and 255 to 2040.
struct FusionDomain {
  double P, K, lo, S;

  explicit FusionDomain(const ColorProcessParams& params)
      : P(params.firstFactor), K(params.secondFactor), lo(std::pow(K, P) - 1e-9),
        S(2040.0 / (std::pow(2.0, 7.994353436858858 * P) - lo)) {}

  double Display(double v) const { return std::pow(v / S + lo, 1.0 / P); }
  // Working value of a display value, rounded.
  int Working(double x) const { return int((std::pow(x, P) - lo) * S + 0.5); }
};

struct HdrFusion::PassTables {
  static constexpr int kBins = 64;
  static constexpr int kRatios = 8192;

  explicit PassTables(const ColorProcessParams& params) : domain(params) {}

  FusionDomain domain;
  int clipLevel = 0;
  int fitLength = 0;
  uint16_t display[kTableSize];  // E
  int32_t quarter[kTableSize];   // Q
  int32_t clamp[kTableSize];     // D, centred on 8192
  uint16_t zero[kTableSize];     // Z
  // Ratio histograms H[c][k][r], bin counts n[c][k], per-channel ratio
  // histograms G[c][r] and totals.
  std::unique_ptr<uint32_t[]> ratios{new uint32_t[3 * kBins * kRatios]()};
  uint32_t binCounts[3][kBins] = {};
  std::unique_ptr<uint32_t[]> channelRatios{new uint32_t[3 * kRatios]()};
  uint32_t totals[3] = {};
  int binRatio[3][kBins];

  uint32_t* Histogram(int c, int k) { return ratios.get() + (size_t(c) * kBins + k) * kRatios; }
  uint32_t* ChannelHistogram(int c) { return channelRatios.get() + size_t(c) * kRatios; }
  static int Index(int v) { return (v + kTableOffset) & 0x3FFF; }
};
