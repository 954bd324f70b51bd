/*
 * Composes the per-pair tone tables of one lens into single lookups, so that a level reaches its
 * tone code without walking the chain at run time. A build turns levels into curve codes with
 * Code, passes them through the pair tables with Apply, and ends the chains that yield tone codes
 * in Scale::Out; Fill stores each result and pads both ends. The Limits methods read finished
 * tables, so the matching build must run first. Both builds share the table storage and the Out
 * cache, and overwrite what an earlier build left there.
 */
#include "stitch/render/FullResLookupTables.h"

#include <algorithm>
#include <cmath>

#include "stitch/render/ExposureFactors.h"

namespace {

// Levels of the first-stage and direct tables: 8192 for the exposures at or
// above the reference, 4096 for the darker ones.
constexpr int kWideLevels = 8192;
// In 1/16 steps, 4096 levels reach 255 15/16 and 8192 reach 511 15/16.
constexpr int kNarrowLevels = 4096;

// The merge's code curve of the colour parameters.
struct Curve {
  // Declaration order matters: K is initialised from b and p.
  double p, b, K, E;
  explicit Curve(const ColorProcessParams& colour)
      : p(colour.firstFactor), b(colour.secondFactor), K(std::pow(b, p) - 1e-9) {
    const double V = std::pow(2.0, 7.994353436858858 * p);  // 255^p
    E = 2040.0 / (V - K);
  }
};

// Values from -1024 to 15359 reach their own entry; 15360 wraps round to entry 0.
inline int Apply(const uint16_t* table, int v) {
  return table[(v + FullResLookupTables::kOffset) & (FullResLookupTables::kEntries - 1)];
}

}  // namespace

// out(h): a value on the merged scale to the job's tone code, through linear
// light at the darkest exposure's scale.
struct FullResLookupTables::Scale {
  Curve curve;
  double s;
  const uint16_t* toneEncode;
  std::vector<int32_t>& cache;
  int Out(int h) {
    int32_t& entry = cache[static_cast<uint16_t>(h)];
    // Tone codes are unsigned 16-bit, so a negative entry can only mean "not computed yet".
    if (entry < 0) {
      // Inverts the curve of Code: h / E + K is x^p, its root is x, and subtracting b leaves light
      // above black.
      const double lin = std::max(std::pow(h / curve.E + curve.K, 1.0 / curve.p), curve.b) - curve.b;
      // The cap at 255 bounds the index: 255 * 4096 = 1044480 is the highest entry of toneEncode
      // read here.
      entry = toneEncode[static_cast<int>(std::trunc(std::min(lin * s, 255.0) * 4096.0 + 0.5))];
    }
    return entry;
  }
};

FullResLookupTables::FullResLookupTables() : tables_(new uint16_t[static_cast<size_t>(kCount) * kEntries]()) {}

// A level at or below black gives x = b and so code 0, whatever the factor. With p = 1 and b = 0,
// E is about 8: n = 160 at factor 4 gives x = 40 and code 320.
int FullResLookupTables::Code(const ColorProcessParams& colour, int n, int factor) {
  const Curve c(colour);
  const double x = std::max(n / 16.0 - c.b, 0.0) * factor + c.b;
  return static_cast<int>(std::trunc((std::pow(x, c.p) - c.K) * c.E + 0.5));
}

template <typename Entry>
void FullResLookupTables::Fill(int k, int count, Entry entry) {
  uint16_t* t = Mutable(k);
  // For count 8192 the last filled index is 9215; for kValueRange it is 16383 and nothing is left
  // to pad above. count must be at least 1, as the padding copies filled entries.
  const int last = std::min(kOffset + count, kEntries) - 1;
  for (int i = 0; kOffset + i <= last; ++i) t[kOffset + i] = static_cast<uint16_t>(entry(i));
  std::fill(t, t + kOffset, t[kOffset]);
  std::fill(t + last + 1, t + kEntries, t[last]);
}

void FullResLookupTables::Build3(const ColorProcessParams& colour, int mergeMode, const LensToneTables& tone,
                                 const uint16_t* toneEncode) {
  namespace ef = exposure_factors;
  // Cached codes depend on the curve, the merge mode and toneEncode, so each build starts from an
  // empty cache.
  outCache_.assign(65536, -1);
  Scale scale{Curve(colour), 1.0 / ef::Darkest(mergeMode), toneEncode, outCache_};
  // The codes don't depend on the channel, so they are computed once, ahead of the channel loop.
  std::vector<int> code4(kWideLevels), code1(kWideLevels), code16(kNarrowLevels);
  for (int n = 0; n < kWideLevels; ++n) {
    code4[n] = Code(colour, n, ef::OfExposure(1, 3, mergeMode));
    code1[n] = Code(colour, n, ef::OfExposure(2, 3, mergeMode));
  }
  for (int n = 0; n < kNarrowLevels; ++n) code16[n] = Code(colour, n, ef::OfExposure(0, 3, mergeMode));
  for (int c = 0; c < 3; ++c) {
    const uint16_t *T0 = tone[0][c], *T1 = tone[1][c], *I0 = tone[0][3 + c], *I1 = tone[1][3 + c];
    // Exposure 1, direct.
    Fill(c, kWideLevels, [&](int n) { return scale.Out(Apply(I1, Apply(T0, code4[n]))); });
    // Exposure 2: onto pair 0's scale, then through pair 1.
    Fill(18 + c, kWideLevels, [&](int n) { return Apply(I0, code1[n]); });
    // Second stage for exposure 2: takes over from table 18 + c once the offset is added.
    Fill(6 + c, kValueRange, [&](int v) { return scale.Out(Apply(I1, v)); });
    // Exposure 0: onto pair 1's scale, then the tone code.
    Fill(21 + c, kNarrowLevels, [&](int n) { return Apply(T1, code16[n]); });
    Fill(3 + c, kValueRange, [&](int v) { return scale.Out(v); });
  }
}

void FullResLookupTables::Build6(const ColorProcessParams& colour, int mergeMode, const LensToneTables& tone,
                                 const uint16_t* toneEncode) {
  namespace ef = exposure_factors;
  outCache_.assign(65536, -1);
  Scale scale{Curve(colour), 1.0 / ef::Darkest(mergeMode), toneEncode, outCache_};
  std::vector<int> code(kWideLevels);
  // Refills the shared buffer from its start and leaves the rest stale, so each call must directly
  // precede its Fill and use the same level count.
  auto codes = [&](int exposure, int levels) {
    const int factor = ef::OfExposure(exposure, 6, mergeMode);
    for (int n = 0; n < levels; ++n) code[n] = Code(colour, n, factor);
  };
  for (int c = 0; c < 3; ++c) {
    const uint16_t* T[5];
    const uint16_t* I[5];
    for (int q = 0; q < 5; ++q) {
      T[q] = tone[q][c];
      I[q] = tone[q][3 + c];
    }
    // Second-stage tables: from pair q's scale through the pairs after it.
    Fill(12 + c, kValueRange, [&](int v) { return scale.Out(v); });
    // First and second stages pair up as 18 with 6 (exposure 4), 24 with 15 (5), 21 with 3 (2), 27
    // with 9 (1) and 30 with 12 (0), each plus c.
    Fill(9 + c, kValueRange, [&](int v) { return scale.Out(Apply(I[4], v)); });
    Fill(3 + c, kValueRange, [&](int v) { return scale.Out(Apply(I[4], Apply(I[3], v))); });
    Fill(15 + c, kValueRange, [&](int v) { return scale.Out(Apply(I[4], Apply(I[3], Apply(I[2], v)))); });
    Fill(6 + c, kValueRange,
         [&](int v) { return scale.Out(Apply(I[4], Apply(I[3], Apply(I[2], Apply(T[1], v))))); });
    // Exposure 3, direct.
    codes(3, kWideLevels);
    // The reference exposure takes part from pair 0 on, so it passes all five pairs.
    Fill(c, kWideLevels, [&](int n) {
      return scale.Out(Apply(I[4], Apply(I[3], Apply(I[2], Apply(T[1], Apply(T[0], code[n]))))));
    });
    // First stages of the shifted exposures.
    codes(4, kWideLevels);
    Fill(18 + c, kWideLevels, [&](int n) { return Apply(I[0], code[n]); });
    codes(5, kWideLevels);
    Fill(24 + c, kWideLevels, [&](int n) { return Apply(I[1], code[n]); });
    codes(2, kNarrowLevels);
    Fill(21 + c, kNarrowLevels, [&](int n) { return Apply(T[2], code[n]); });
    codes(1, kNarrowLevels);
    Fill(27 + c, kNarrowLevels, [&](int n) { return Apply(T[3], code[n]); });
    codes(0, kNarrowLevels);
    Fill(30 + c, kNarrowLevels, [&](int n) { return Apply(T[4], code[n]); });
  }
}

void FullResLookupTables::Limits3(const ColorProcessParams& colour, int32_t limits[3]) const {
  // The tables take 1/16 steps: a firstLevel of 250 is read at 4000.
  const int w = 16 * colour.firstLevel;
  for (int c = 0; c < 3; ++c) limits[c] = At(c, w);
}

void FullResLookupTables::Limits6(const ColorProcessParams& colour, int exposure, int32_t limits[3]) const {
  const int w = 16 * colour.firstLevel;
  for (int c = 0; c < 3; ++c) {
    // Any exposure other than 0, 1 or 2 leaves limits unchanged.
    switch (exposure) {
      case 2: limits[c] = At(c, w); break;                   // exposure 3
      case 1: limits[c] = At(3 + c, At(21 + c, w)); break;   // exposure 2 without offsets
      case 0: limits[c] = At(9 + c, At(27 + c, w)); break;   // exposure 1 without offsets
      default: break;
    }
  }
}
