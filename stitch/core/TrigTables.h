// Process-wide trigonometric lookup tables and the small angle helpers built
// on them. Every geometric step of a stitch reads sines, cosines, tangents,
// arccosines and arctangents from one table of doubles filled once; lookups
// interpolate linearly (or take the nearest entry) and fall back to the exact
// library functions only at the ends of each domain.
//
// Directions on the sphere are (longitude, polar angle) in radians; see
// LensPose.h for the sphere functions.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>

// Constants shared by every lookup. The tables take pi as 3.141592653589794.
namespace trig {
constexpr double kTablePi = 3.141592653589794;
constexpr double kPeriodStep = 2.0 * kTablePi / 524288.0; // 1.1984224905356575e-05
constexpr double kPeriodScale = 83443.0268037636;          // table positions per radian
constexpr int32_t kPeriodMask = 0x7FFFF;                   // 524288 entries per turn
constexpr int32_t kHalfMask = 0x3FFFF;                     // 262144-entry tables
constexpr int kTurnEntries = 524288;
constexpr int kHalfEntries = 262144;

// Decimal forms used as they stand wherever angles are wrapped.
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.28318530717959;
constexpr double kInvTwoPi = 0.159154943091895;
constexpr double kHalfPi = 1.5707963267949;

// Index arithmetic of the one-turn tables: 32-bit truncation toward zero.
// Only values for which IndexFits holds may be truncated.
inline bool IndexFits(double t) { return t > -2147483648.0 && t < 2147483647.0; }
inline int32_t TruncIndex(double t) { return static_cast<int32_t>(t); }
} // namespace trig

class TrigTables;

// Holder of one pointer to the tables. Two process-wide holders exist beside
// the tables; objects that keep a holder read the tables through it.
struct TrigTableRef {
  TrigTables* tables = nullptr;

  // The process-wide holders, created (with the tables) when missing.
  static TrigTableRef* First();
  static TrigTableRef* Second();
};

class TrigTables {
public:
  // Entry counts of the six tables, in storage order.
  static constexpr int kSineEntries = trig::kTurnEntries + 1;
  static constexpr int kCosineEntries = trig::kTurnEntries + 1;
  static constexpr int kTangentEntries = trig::kHalfEntries + 1;
  static constexpr int kAcosEntries = trig::kHalfEntries + 1;
  static constexpr int kAtanEntries = trig::kTurnEntries + 1;
  static constexpr int kInvSineEntries = trig::kTurnEntries + 1;
  static constexpr int kTotalEntries =
      kSineEntries + kCosineEntries + kTangentEntries + kAcosEntries + kAtanEntries + kInvSineEntries;
  static constexpr size_t kTotalBytes = sizeof(double) * static_cast<size_t>(kTotalEntries);

  // The process-wide tables, allocated and filled when none exist. An
  // allocation failure propagates and stores nothing.
  static TrigTables* Instance();
  // The process-wide tables when they exist, else null.
  static TrigTables* Existing();
  // Job teardown: frees the tables and both holders; the pointers are null again.
  static void Release();

  TrigTables(const TrigTables&) = delete;
  TrigTables& operator=(const TrigTables&) = delete;

  // Interpolated sine and cosine. Negative angles wrap into the turn and use a
  // negative fraction on the segment toward zero.
  void SinCos(double angle, double* sine, double* cosine) const {
    const double t = angle * trig::kPeriodScale;
    if (!trig::IndexFits(t)) {
      *sine = std::sin(angle);
      *cosine = std::cos(angle);
      return;
    }
    const int32_t n = trig::TruncIndex(t);
    const int32_t i0 = n & trig::kPeriodMask;
    const int32_t i1 = static_cast<int32_t>(static_cast<uint32_t>(n) + 1u) & trig::kPeriodMask;
    const double f = t - static_cast<double>(n);
    *sine = sine_[i0] + (sine_[i1] - sine_[i0]) * f;
    *cosine = cosine_[i0] + (cosine_[i1] - cosine_[i0]) * f;
  }
  double Sin(double angle) const {
    double s, c;
    SinCos(angle, &s, &c);
    return s;
  }
  double Cos(double angle) const {
    double s, c;
    SinCos(angle, &s, &c);
    return c;
  }

  // Nearest-entry lookups; an angle too large for the index arithmetic (or
  // not a number) takes the library functions.
  static int32_t NearestIndex(double angle) {
    const double t = angle * trig::kPeriodScale + 0.5;
    return trig::IndexFits(t) ? trig::TruncIndex(t) & trig::kPeriodMask : 0;
  }
  static bool NearestFits(double angle) { return trig::IndexFits(angle * trig::kPeriodScale + 0.5); }
  void SinCosNearest(double angle, double* sine, double* cosine) const {
    if (!NearestFits(angle)) {
      *sine = std::sin(angle);
      *cosine = std::cos(angle);
      return;
    }
    const int32_t i = NearestIndex(angle);
    *sine = sine_[i];
    *cosine = cosine_[i];
  }
  double SinNearest(double angle) const { return NearestFits(angle) ? sine_[NearestIndex(angle)] : std::sin(angle); }
  double CosNearest(double angle) const { return NearestFits(angle) ? cosine_[NearestIndex(angle)] : std::cos(angle); }
  // Nearest entry of 1 / (sin + 1e-14); callers wanting a magnitude take fabs.
  double InvSinNearest(double angle) const {
    return NearestFits(angle) ? invSine_[NearestIndex(angle)] : 1.0 / (std::sin(angle) + 1e-14);
  }

  // Tangent; within 1000 entries of +-pi/2 the library value.
  double Tan(double angle) const {
    const double t = angle * trig::kPeriodScale + 131072.0;
    if (!(t >= 1000.0 && t < 261144.0)) return std::tan(angle);
    const int32_t n = trig::TruncIndex(t);
    const int32_t i0 = n & trig::kHalfMask;
    const int32_t i1 = (n + 1) & trig::kHalfMask;
    return tangent_[i0] + (tangent_[i1] - tangent_[i0]) * (t - n);
  }

  // Arctangent of a ratio; for |r| >= 1.999 the library value.
  double AtanRatio(double r) const {
    if (!(std::fabs(r) < 1.999)) return std::atan(r);  // also not a number
    const double t = r * 131072.0 + 262144.0;
    const int32_t n = trig::TruncIndex(t);
    return atan_[n] + (atan_[n + 1] - atan_[n]) * (t - std::trunc(t));
  }

  // Arccosine; near +-1 exact or clamped.
  double Acos(double x) const {
    if (!(std::fabs(x) < 0.9995)) {  // also not a number: the library's NaN
      if (x > 0.9999999999) return 0.0;
      if (x < -0.9999999999) return trig::kPi;
      return std::acos(x);
    }
    const double t = x * 122880.0 + 131072.0;
    const int32_t n = trig::TruncIndex(t);
    const int32_t i0 = n & trig::kHalfMask;
    const int32_t i1 = (n + 1) & trig::kHalfMask;
    return acos_[i0] + (acos_[i1] - acos_[i0]) * (t - std::trunc(t));
  }

  // Raw tables (read-only after the fill).
  const double* SineTable() const { return sine_; }
  const double* CosineTable() const { return cosine_; }
  const double* TangentTable() const { return tangent_; }
  const double* AcosTable() const { return acos_; }
  const double* AtanTable() const { return atan_; }
  const double* InvSineTable() const { return invSine_; }

private:
  TrigTables();
  void Fill();

  std::unique_ptr<double[]> data_;
  double* sine_ = nullptr;
  double* cosine_ = nullptr;
  double* tangent_ = nullptr;
  double* acos_ = nullptr;
  double* atan_ = nullptr;
  double* invSine_ = nullptr;
};

// Brings an angle into [-pi, pi]; pi itself stays pi.
inline double WrapAngle(double a) {
  const double v = (a + trig::kPi) * trig::kInvTwoPi;
  double k = std::trunc(v);
  if (v < 0) k -= 1.0;
  return a - k * trig::kTwoPi;
}

// An angle with its interpolated table sine and cosine.
struct CachedAngle {
  double angle = 0;
  double sine = 0;
  double cosine = 1;
  const TrigTables* tables = nullptr;

  CachedAngle() = default;
  explicit CachedAngle(double radians);
};
