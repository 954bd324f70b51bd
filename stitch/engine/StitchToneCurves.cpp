// Tone curve of the job, its brightness-knee variant and its inverse.
#include <cmath>
#include <cstdint>
#include <vector>

#include "stitch/engine/ColourCurveData.h"
#include "stitch/engine/StitchTables.h"

namespace {

double Srgb(double x) { return x < 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055; }

// Tone value (real, 0 .. about 65280 at full scale) of linear input k for one
// merge mode: single exposures follow the camera's curve, bracket merges the
// sRGB curve over the range of their exposure spread; both end in a
// logarithmic tail above it.
class ToneCurve {
public:
  explicit ToneCurve(int mergeMode) : mode_(mergeMode) {
    if (mode_ % 2 == 0) CameraToneCurve(camera_);
  }

  double operator()(int k) const {
    if (mode_ % 2 == 0) {
      if (k < 786432) {
        const int i = k / 2048;
        return 72089.6 * (camera_[i] + (camera_[i + 1] - camera_[i]) * (k / 2048.0 - i));
      }
      return 7928.38144 * std::log((k - 786432) * (1.0 / 1048576) + 0.33695) + 69504.324866671144;
    }
    if (mode_ <= 1) {
      if (k < 196608) return 49152 * Srgb(k * (1.0 / 262144));
      return 9762.504704 * std::log((k - 196608) * (1.0 / 262144) + 0.38203) + 52688.25856761662;
    }
    if (mode_ == 3) {
      if (k < 98304) return 44236.8 * Srgb(k * (1.0 / 131072));
      return 8788.328448 * std::log((k - 98304) * (1.0 / 131072) + 0.38212) + 47419.309342240565;
    }
    if (k < 24576) return 36864 * Srgb(k * (1.0 / 32768));
    return 7460.241408 * std::log((k - 24576) * (1.0 / 32768) + 0.38925) + 39509.617849807008;
  }

private:
  int mode_;
  double camera_[kCameraToneCurvePoints] = {};
};

// Brightness knee: gain M up to y = 0.85 / M, then a power curve that meets it
// with equal slope and reaches 1.0 at full scale.
class BrightnessKnee {
public:
  // step S = -1 means no knee.
  explicit BrightnessKnee(int step) : active_(step >= 0) {
    if (!active_) return;
    gain_ = 1 + (step + 1) / 100.0;
    offset_ = KneeOffset(step);
    start_ = 0.85 / gain_;
    base_ = std::pow(offset_, 0.6);
    span_ = std::pow(1 + offset_ - start_, 0.6) - base_;
  }

  double operator()(double d) const {
    if (!active_) return d;
    const double y = d / 65536;
    if (y * gain_ < 0.85) return d * gain_;
    return 65536 * (0.85 + 0.15 * (std::pow(y + offset_ - start_, 0.6) - base_) / span_);
  }

private:
  bool active_;
  double gain_ = 1, offset_ = 0, start_ = 0, base_ = 0, span_ = 1;
};

// Knee step of the job: the luminance above 1.0 in hundredths (0 .. 50) minus
// one, only for the first gamma mode.
int KneeStep(int gammaMode, double luminance) {
  const double t = luminance * 100 - 99.5;
  const int q = !(t > 0) ? 0 : t >= 50 ? 50 : static_cast<int>(t);
  return gammaMode < 2 ? q - 1 : -1;
}

int RoundCode(double v) { return static_cast<int>(v + 0.5); }

}  // namespace

void StitchTables::BuildToneCurves(int mode, int gamma, double lum) {
  const ToneCurve curve(mode);
  const BrightnessKnee knee(KneeStep(gamma, lum));
  for (int k = 0; k < kLinearWideSize; ++k) {
    const double d = curve(k);
    const int code = RoundCode(d);
    toneEncodeWide[k] = code;
    if (k < kLinearSize) {
      toneEncode[k] = static_cast<uint16_t>(code < kToneCodeMax ? code : kToneCodeMax);
      const int bright = RoundCode(knee(d));
      toneEncodeBright[k] = static_cast<uint16_t>(bright < kToneCodeMax ? bright : kToneCodeMax);
    }
  }
}

void StitchTables::BuildToneDecode() {
  // Mean linear input of every code the curve produces, by one counting pass.
  std::vector<int64_t> sum(65536, 0);
  std::vector<int64_t> count(65536, 0);
  for (int k = 0; k < kLinearSize; ++k) {
    sum[toneEncode[k]] += k;
    ++count[toneEncode[k]];
  }
  int lo = -1;
  for (int c = 0; c < 65536; ++c) {
    if (!count[c]) continue;
    toneDecode[c] = static_cast<int32_t>((sum[c] + count[c] / 2) / count[c]);
    if (lo < 0) {
      for (int u = 0; u < c; ++u) toneDecode[u] = toneDecode[c];
    } else {
      // Codes between two produced codes interpolate their entries.
      const int64_t span = c - lo;
      for (int u = lo + 1; u < c; ++u)
        toneDecode[u] =
            static_cast<int32_t>((span / 2 + int64_t(toneDecode[lo]) * (c - u) + int64_t(toneDecode[c]) * (u - lo)) /
                                 span);
    }
    lo = c;
  }
  for (int u = lo + 1; u < 65536; ++u) toneDecode[u] = toneDecode[lo];
  for (int32_t& e : toneDecode)
    if (e < 2) e = 1;
}
