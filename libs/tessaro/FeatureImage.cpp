/*
 * Computes blob responses of a panorama level with fixed-point filters working in the planes of
 * one shared buffer. A caller configures the width, sets the row count and fills the grey plane;
 * BlurScale then makes the blurred plane of a scale, from which ShapeResponse takes second
 * differences in four directions and hands them to SmoothResponse. Planes 1 to 3 serve as scratch
 * on the way, so colours in them must have been used before the first blur.
 */
#include "libs/tessaro/FeatureImage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "libs/tessaro/LinkTables.h"

namespace tessaro {

namespace {

// Per-scale offset tables of the detector shapes.
constexpr int kA[kFeatureScales] = {2, 2, 3, 4, 5, 6, 9, 11};
constexpr int kC[kFeatureScales] = {2, 2, 3, 3, 4, 6, 8, 11};
constexpr int kD[kFeatureScales] = {1, 2, 2, 3, 4, 5, 7, 9};
constexpr int kE[kFeatureScales] = {2, 3, 4, 5, 6, 8, 11, 15};
constexpr int kF[kFeatureScales] = {1, 1, 2, 2, 3, 3, 5, 6};
constexpr int kG[kFeatureScales] = {1, 1, 1, 2, 2, 3, 4, 5};
constexpr int kH[kFeatureScales] = {1, 1, 2, 2, 3, 4, 6, 8};
constexpr int kSmoothTaps[kFeatureScales] = {2, 3, 4, 3, 5, 5, 6, 8};

struct Offset {
  int dy, dx;
};

// The four (dy, dx) offsets of a shape at scale s.
void ShapeOffsets(int s, int shape, Offset out[4]) {
  const int a = kA[s], b = kScaleBase[s], c = kC[s], d = kD[s], e = kE[s], f = kF[s], g = kG[s], h = kH[s];
  // Only half of each pattern is listed, since ShapeResponse also reads the point opposite each
  // offset. At s = 7 shape 1 reaches 16 columns but 11 rows, and shape 2 is its transpose; the
  // default shape is shape 5 with dy negated. No dy or dx exceeds 16, which the margin of 30 in
  // ShapeResponse relies on.
  switch (shape) {
    case 0: out[0] = {0, b}, out[1] = {b, 0}, out[2] = {a, a}, out[3] = {a, -a}; break;
    case 1: out[0] = {0, b}, out[1] = {c, 0}, out[2] = {d, a}, out[3] = {d, -a}; break;
    case 2: out[0] = {b, 0}, out[1] = {0, c}, out[2] = {a, d}, out[3] = {a, -d}; break;
    case 3:
    case 4: out[0] = {f, e}, out[1] = {e, f}, out[2] = {e, -f}, out[3] = {f, -e}; break;
    case 5: out[0] = {a + g, a}, out[1] = {b, 0}, out[2] = {g - a, a}, out[3] = {h, b}; break;
    default: out[0] = {a - g, a}, out[1] = {b, 0}, out[2] = {-(a + g), a}, out[3] = {-h, b}; break;
  }
}

}  // namespace

FeatureImage::FeatureImage() { BuildWeights(); }

void FeatureImage::BuildWeights() {
  double sum = 0;
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) {
      const double w = std::exp(-((i - 7.5) * (i - 7.5) + (j - 7.5) * (j - 7.5)) / 128.0);
      weights_[16 * i + j] = w;
      sum += w;
    }
  for (double& w : weights_) w /= sum;
}

// The sizes are cleared with the buffer before any check, so a failed call leaves zero dimensions.
// The row count also returns to 0 and must be set again with SetRows.
bool FeatureImage::Configure(int width) {
  data_.reset();
  width_ = stride_ = rowCapacity_ = planeSize_ = rows_ = 0;
  if (width < 1) return false;
  table = LinkTables::Tables();
  distanceHandle = LinkTables::First();
  angleHandle = LinkTables::Second();
  const int stride = width + kRepeatedColumns;
  const int capacity = width / 2 + 1;
  // Rounded up to even so that every plane, and so every 16-bit view of one, starts at an even
  // byte offset: width 5 gives 261 * 3 = 783, stored as 784.
  const int64_t planeSize = (int64_t{stride} * capacity + 1) & ~int64_t{1};
  data_.reset(new (std::nothrow) uint8_t[static_cast<size_t>(planeSize) * planeCount_]);
  if (!data_) return false;
  width_ = width;
  stride_ = stride;
  rowCapacity_ = capacity;
  planeSize_ = static_cast<int>(planeSize);
  return true;
}

// Truncating the scaled weights loses a little of their sum, which would darken flat areas, so the
// same small lift is added to all of them. Two taps give 32768 each and need no lift. Entries past
// n stay 0.
FixedKernel MakeFixedKernel(int n, double sigma) {
  FixedKernel k;
  k.n = std::min(std::max(n, 1), 16);
  double w[16], sum = 0;
  const double centre = (k.n - 1) / 2.0;
  for (int i = 0; i < k.n; ++i) {
    w[i] = std::exp(-(i - centre) * (i - centre) / (2 * sigma * sigma));
    sum += w[i];
  }
  // The smallest lift (in steps of 0.01) whose truncated weights reach 65536.
  for (int step = 0; step < 100; ++step) {
    const double beta = step * 0.01;
    int64_t total = 0;
    for (int i = 0; i < k.n; ++i) {
      k.q[i] = static_cast<int32_t>(65536.0 * w[i] / sum + beta);
      total += k.q[i];
    }
    if (total >= 65536) break;
  }
  return k;
}

namespace {

// Eight bytes widened to 16-bit lanes, and the lane-wise steps of the
// detector shapes' response. Unsigned lanes: sums of two bytes fit, and
// the distance of two sums is taken as the larger minus the smaller.
typedef uint8_t Bytes8 __attribute__((vector_size(8)));
typedef uint16_t Lanes8 __attribute__((vector_size(16)));

Lanes8 Bytes8At(const uint8_t* p) {
  Bytes8 bytes;
  std::memcpy(&bytes, p, sizeof bytes);
  return __builtin_convertvector(bytes, Lanes8);
}

Lanes8 Distance8(Lanes8 a, Lanes8 b) { return a > b ? a - b : b - a; }
Lanes8 Min8(Lanes8 a, Lanes8 b) { return a < b ? a : b; }

// Eight samples of a plane as one vector: bytes, 16-bit values, and the
// 32-bit sums the filter forms of them.
typedef uint32_t Sums8 __attribute__((vector_size(32)));
template <typename T>
struct Samples8;
template <>
struct Samples8<uint8_t> {
  typedef Bytes8 Type;
};
template <>
struct Samples8<uint16_t> {
  typedef uint16_t Type __attribute__((vector_size(16)));
};

// One filter pass over columns first .. last of a row: out[x] = (rounding +
// sum of q_k * in[x + k * step]) >> shift, k = 0 .. N - 1 (byte and 16-bit
// inputs times 16.16 weights fit in 32 unsigned bits).
template <int N, typename In, typename Out>
void FilterRowOf(const In* in, ptrdiff_t step, const FixedKernel& k, uint32_t rounding, int shift, int first,
                 int last, Out* out) {
  uint32_t q[N];
  for (int i = 0; i < N; ++i) q[i] = static_cast<uint32_t>(k.q[i]);
  int x = first;
  // Eight outputs at once: the same integer sums, so the same results.
  for (; x + 7 <= last; x += 8) {
    Sums8 sum = rounding + Sums8{};
    for (int i = 0; i < N; ++i) {
      typename Samples8<In>::Type samples;
      std::memcpy(&samples, in + x + i * step, sizeof samples);
      sum += q[i] * __builtin_convertvector(samples, Sums8);
    }
    const typename Samples8<Out>::Type values = __builtin_convertvector(sum >> shift, typename Samples8<Out>::Type);
    std::memcpy(out + x, &values, sizeof values);
  }
  for (; x <= last; ++x) {
    const In* p = in + x;
    uint32_t sum = rounding;
    for (int i = 0; i < N; ++i) sum += q[i] * p[i * step];
    out[x] = static_cast<Out>(sum >> shift);
  }
}

// Turns the run-time tap count into a compile-time one. A count without a case runs as 16 taps:
// the extra weights are 0 and leave the sum as it is, but the samples under them are still read.
template <typename In, typename Out>
void FilterRow(const In* in, ptrdiff_t step, const FixedKernel& k, uint32_t rounding, int shift, int first, int last,
               Out* out) {
  switch (k.n) {
    case 2: return FilterRowOf<2>(in, step, k, rounding, shift, first, last, out);
    case 3: return FilterRowOf<3>(in, step, k, rounding, shift, first, last, out);
    case 4: return FilterRowOf<4>(in, step, k, rounding, shift, first, last, out);
    case 5: return FilterRowOf<5>(in, step, k, rounding, shift, first, last, out);
    case 6: return FilterRowOf<6>(in, step, k, rounding, shift, first, last, out);
    case 7: return FilterRowOf<7>(in, step, k, rounding, shift, first, last, out);
    case 8: return FilterRowOf<8>(in, step, k, rounding, shift, first, last, out);
    case 9: return FilterRowOf<9>(in, step, k, rounding, shift, first, last, out);
    case 12: return FilterRowOf<12>(in, step, k, rounding, shift, first, last, out);
    default: return FilterRowOf<16>(in, step, k, rounding, shift, first, last, out);
  }
}

}  // namespace

// The window starts o samples before the output, so an even kernel sits half a pixel late: n = 4
// covers x - 1 .. x + 2. SmoothResponse starts n / 2 before and sits half a pixel early. Both tap
// counts are even at the same scales, so the shifts cancel.
void BlurScale(FeatureImage& image, int s) {
  const int n = kScaleBase[s];
  const FixedKernel k = MakeFixedKernel(n, n / 3.0);
  const int o = (n - 1) / 2;
  const int stride = image.Stride(), rows = image.Rows();
  const uint8_t* grey = image.Plane(kGreyPlane);
  uint8_t* pass = image.Plane(1);
  uint8_t* out = image.Plane(BlurPlane(s));
  // These are the rows the vertical pass will read. With n = 16 it covers y - 7 .. y + 8, so
  // output row 8 needs row 1, and the margin of 8 keeps the window inside the image.
  const int firstRow = std::max(0, 8 - (n + 1) / 2), endRow = std::min(rows, rows - 8 + (n + 1) / 2);
  // Adding 32767 before the shift rounds to nearest with an exact half going down: 10 and 11 under
  // two equal taps give 10.
  for (int y = firstRow; y < endRow; ++y)
    FilterRow(grey + static_cast<size_t>(y) * stride - o, 1, k, 32767, 16, 8, stride - 9,
              pass + static_cast<size_t>(y) * stride);
  for (int y = 8; y <= rows - 9; ++y)
    FilterRow(pass + static_cast<size_t>(y - o) * stride, stride, k, 32767, 16, 8, stride - 9,
              out + static_cast<size_t>(y) * stride);
}

// Each direction compares two opposite samples with twice the centre, and the weakest of the four
// decides. A straight line changes little along its own direction and so scores low, while a spot
// that differs from all sides scores high.
void ShapeResponse(FeatureImage& image, int s, int shape) {
  Offset d[4];
  ShapeOffsets(s, shape, d);
  const int stride = image.Stride(), rows = image.Rows();
  const uint8_t* blur = image.Plane(BlurPlane(s));
  uint8_t* out = image.Plane(kResponsePlane);
  ptrdiff_t step[4];
  for (int i = 0; i < 4; ++i) step[i] = static_cast<ptrdiff_t>(d[i].dy) * stride + d[i].dx;
  for (int y = 30; y <= rows - 31; ++y) {
    const uint8_t* p = blur + static_cast<size_t>(y) * stride;
    const uint8_t *a0 = p + step[0], *b0 = p - step[0], *a1 = p + step[1], *b1 = p - step[1];
    const uint8_t *a2 = p + step[2], *b2 = p - step[2], *a3 = p + step[3], *b3 = p - step[3];
    uint8_t* to = out + static_cast<size_t>(y) * stride;
    int x = 30;
    // Eight pixels at once in 16-bit lanes (sums of two bytes fit): the same
    // integer steps, so the same bytes.
    for (; x + 7 <= stride - 31; x += 8) {
      const Lanes8 centre = 2 * Bytes8At(p + x);
      const Lanes8 r0 = Distance8(Bytes8At(a0 + x) + Bytes8At(b0 + x), centre);
      const Lanes8 r1 = Distance8(Bytes8At(a1 + x) + Bytes8At(b1 + x), centre);
      const Lanes8 r2 = Distance8(Bytes8At(a2 + x) + Bytes8At(b2 + x), centre);
      const Lanes8 r3 = Distance8(Bytes8At(a3 + x) + Bytes8At(b3 + x), centre);
      // Distances of 60, 40, 80 and 50 give (40 + 1) >> 1 = 20. The largest possible distance,
      // 510, halves to 255 and still fits a byte.
      const Lanes8 low = (Min8(Min8(r0, r1), Min8(r2, r3)) + 1) >> 1;
      const Bytes8 values = __builtin_convertvector(low, Bytes8);
      std::memcpy(to + x, &values, sizeof values);
    }
    for (; x <= stride - 31; ++x) {
      const int centre = 2 * p[x];
      const int r0 = std::abs(a0[x] + b0[x] - centre), r1 = std::abs(a1[x] + b1[x] - centre);
      const int r2 = std::abs(a2[x] + b2[x] - centre), r3 = std::abs(a3[x] + b3[x] - centre);
      to[x] = static_cast<uint8_t>((std::min(std::min(r0, r1), std::min(r2, r3)) + 1) >> 1);
    }
  }
  SmoothResponse(image, s);
}

// The first pass shifts by only 8 and so keeps eight fraction bits: with weights summing to 65536,
// a flat response of 15 becomes (15 * 65536 + 127) >> 8 = 3840. A flat 255 becomes 65280, which
// fits 16 bits, and its product with 65536 fits the unsigned sums of the second pass.
void SmoothResponse(FeatureImage& image, int s) {
  const int n = kSmoothTaps[s];
  const FixedKernel k = MakeFixedKernel(n, 0.05 * kScaleBase[s] + 0.1);
  const int o = n / 2;
  const int stride = image.Stride(), rows = image.Rows();
  const uint8_t* response = image.Plane(kResponsePlane);
  uint16_t* pass = image.Plane16(kScratch16Plane);
  uint16_t* out = image.Plane16(SmoothPlane(s));
  const int firstRow = std::max(0, 28 - (n + 1) / 2), endRow = std::min(rows, rows - 28 + (n + 1) / 2);
  for (int y = firstRow; y < endRow; ++y)
    FilterRow(response + static_cast<size_t>(y) * stride - o, 1, k, 127, 8, 30, stride - 31,
              pass + static_cast<size_t>(y) * stride);
  for (int y = 28; y <= rows - 29; ++y)
    FilterRow(pass + static_cast<size_t>(y - o) * stride, stride, k, 32767, 16, 30, stride - 31,
              out + static_cast<size_t>(y) * stride);
}

}  // namespace tessaro
