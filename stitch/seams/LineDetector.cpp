/*
 * Turns the grey plane into a map of thin edges and passes it on to line fitting. DetectLines runs
 * the passes in order over one shared buffer: smoothing, Sobel gradients with magnitude codes,
 * then thinning and hysteresis in TraceEdges. Each pass reads what the one before wrote, so
 * Allocate and a filled plane 0 come first. The SSE2 forms must match the plain ones bit for bit,
 * so a change to weights, rounding or codes belongs in both.
 */
#include "stitch/seams/LineDetector.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "stitch/core/TrigTables.h"

// --- Smoothing ----------------------------------------------------------------

namespace {

// The nine weights add up to 256, so the shift by 8 is the division and a flat area keeps its
// value. Adding 127 rounds to nearest with exact halves going down: a sum of 128 gives 0, 129
// gives 1.
inline uint8_t SmoothInterior(const uint8_t* source, size_t w, int x, int y) {
  const uint8_t* a = source + (y - 1) * w + x;
  const uint8_t* b = a + w;
  const uint8_t* c = b + w;
  const int sum = 19 * (a[-1] + a[1] + c[-1] + c[1]) + 32 * (a[0] + b[-1] + b[1] + c[0]) + 52 * b[0];
  return static_cast<uint8_t>((sum + 127) >> 8);
}

// A pixel of the first or last row or column: the weights that fall inside.
inline uint8_t SmoothBorder(const uint8_t* source, int width, int height, int x, int y) {
  // Dividing by the weights actually used stops the border from darkening: a corner uses 52 + 32 +
  // 32 + 19 = 135, another border pixel of a larger image 186.
  static const int kWeight[3][3] = {{19, 32, 19}, {32, 52, 32}, {19, 32, 19}};
  int sum = 0, weights = 0;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const int yy = y + dy, xx = x + dx;
      if (yy < 0 || yy >= height || xx < 0 || xx >= width) continue;
      sum += kWeight[dy + 1][dx + 1] * source[static_cast<size_t>(yy) * width + xx];
      weights += kWeight[dy + 1][dx + 1];
    }
  return static_cast<uint8_t>((sum + 127) / weights);
}

#if defined(__SSE2__)
// The smoothed values of eight pixels from their neighbours in 16-bit
// lanes: the weighted sum reaches 256 x 255 + 127 = 65407, so the wrapping
// lanes hold it exactly.
inline __m128i Smooth8(__m128i corners, __m128i sides, __m128i centre) {
  const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(corners, _mm_set1_epi16(19)), _mm_slli_epi16(sides, 5)),
                                    _mm_add_epi16(_mm_mullo_epi16(centre, _mm_set1_epi16(52)), _mm_set1_epi16(127)));
  // The shift has to be logical: an arithmetic one would take sums above 32767 for negative
  // numbers.
  return _mm_srli_epi16(sum, 8);
}

inline __m128i Low16(__m128i v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }
inline __m128i High16(__m128i v) { return _mm_unpackhi_epi8(v, _mm_setzero_si128()); }

// Sixteen interior pixels from x on.
inline void SmoothInterior16(const uint8_t* source, size_t w, int x, int y, uint8_t* out) {
  const uint8_t* a = source + (y - 1) * w + x;
  const uint8_t* b = a + w;
  const uint8_t* c = b + w;
  const __m128i aL = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a - 1));
  const __m128i aM = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i aR = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 1));
  const __m128i bL = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b - 1));
  const __m128i bM = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  const __m128i bR = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 1));
  const __m128i cL = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c - 1));
  const __m128i cM = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
  const __m128i cR = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 1));
  const __m128i low = Smooth8(_mm_add_epi16(_mm_add_epi16(Low16(aL), Low16(aR)), _mm_add_epi16(Low16(cL), Low16(cR))),
                              _mm_add_epi16(_mm_add_epi16(Low16(aM), Low16(bL)), _mm_add_epi16(Low16(bR), Low16(cM))),
                              Low16(bM));
  const __m128i high =
      Smooth8(_mm_add_epi16(_mm_add_epi16(High16(aL), High16(aR)), _mm_add_epi16(High16(cL), High16(cR))),
              _mm_add_epi16(_mm_add_epi16(High16(aM), High16(bL)), _mm_add_epi16(High16(bR), High16(cM))), High16(bM));
  // The lanes hold at most 65407 >> 8 = 255, so the saturating pack changes nothing and restores
  // the pixel order.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(low, high));
}
#endif

}  // namespace

// Destination and source must not overlap, because each pixel still needs the unsmoothed values of
// the row above and the pixel to its left.
void SmoothByteImage3x3Plain(uint8_t* destination, const uint8_t* source, int width, int height) {
  if (width < 1 || height < 1) return;
  const size_t w = static_cast<size_t>(width);
  for (int y = 0; y < height; ++y) {
    const bool interiorRow = y > 0 && y < height - 1;
    for (int x = 0; x < width; ++x)
      destination[y * w + x] = interiorRow && x > 0 && x < width - 1 ? SmoothInterior(source, w, x, y)
                                                                      : SmoothBorder(source, width, height, x, y);
  }
}

void SmoothByteImage3x3(uint8_t* destination, const uint8_t* source, int width, int height) {
#if defined(__SSE2__)
  // Below three columns or rows there is no interior pixel, so the plain form does it all; it also
  // returns at once on an empty image.
  if (width < 3 || height < 3) {
    SmoothByteImage3x3Plain(destination, source, width, height);
    return;
  }
  const size_t w = static_cast<size_t>(width);
  for (int x = 0; x < width; ++x) destination[x] = SmoothBorder(source, width, height, x, 0);
  for (int y = 1; y < height - 1; ++y) {
    uint8_t* out = destination + y * w;
    out[0] = SmoothBorder(source, width, height, 0, y);
    int x = 1;
    // Sixteen at a time while the right neighbours x + 1 .. x + 16 exist.
    for (; x + 16 <= width - 1; x += 16) SmoothInterior16(source, w, x, y, out + x);
    for (; x < width - 1; ++x) out[x] = SmoothInterior(source, w, x, y);
    out[width - 1] = SmoothBorder(source, width, height, width - 1, y);
  }
  uint8_t* last = destination + (height - 1) * w;
  for (int x = 0; x < width; ++x) last[x] = SmoothBorder(source, width, height, x, height - 1);
#else
  SmoothByteImage3x3Plain(destination, source, width, height);
#endif
}

// --- Gradients ----------------------------------------------------------------

namespace {

// Writes gx as right minus left and gy as below minus above, each within +-1020. All eight
// neighbours are read, so index i must not lie on the image's rim.
inline void GradientAt(const uint8_t* s, size_t w, size_t i, int16_t* gx, int16_t* gy, uint16_t* magnitude) {
  const uint8_t* a = s + i - w;
  const uint8_t* b = s + i;
  const uint8_t* c = s + i + w;
  const int x = (a[1] + 2 * b[1] + c[1]) - (a[-1] + 2 * b[-1] + c[-1]);
  const int y = (c[-1] + 2 * c[0] + c[1]) - (a[-1] + 2 * a[0] + a[1]);
  gx[i] = static_cast<int16_t>(x);
  gy[i] = static_cast<int16_t>(y);
  magnitude[i] = GradientCode(x * x + y * y);
}

#if defined(__SSE2__)
// Magnitude codes of four squared lengths.
inline __m128i CodesOf(__m128i q) {
  // Both code forms are computed for all lanes and this mask picks one per lane. The forms meet at
  // the limit: q = 32768 stays 32768, and q = 32769 gives (int)(16 x 256.004 + 28672) = 32768, so
  // codes never fall as the gradient grows.
  const __m128i small = _mm_cmplt_epi32(q, _mm_set1_epi32(32769));
  const __m128d two = _mm_set1_pd(2.0), sixteen = _mm_set1_pd(16.0), offset = _mm_set1_pd(28672.0);
  const __m128d lo = _mm_add_pd(_mm_mul_pd(_mm_sqrt_pd(_mm_mul_pd(_mm_cvtepi32_pd(q), two)), sixteen), offset);
  const __m128d hi =
      _mm_add_pd(_mm_mul_pd(_mm_sqrt_pd(_mm_mul_pd(_mm_cvtepi32_pd(_mm_srli_si128(q, 8)), two)), sixteen), offset);
  // Each conversion truncates like the scalar cast and leaves its two results in the low half,
  // hence the 64-bit unpack to join them.
  const __m128i big = _mm_unpacklo_epi64(_mm_cvttpd_epi32(lo), _mm_cvttpd_epi32(hi));
  return _mm_or_si128(_mm_and_si128(small, q), _mm_andnot_si128(small, big));
}

// Eight pixels from index i on.
inline void Gradient8(const uint8_t* s, size_t w, size_t i, int16_t* gx, int16_t* gy, uint16_t* magnitude) {
  const __m128i zero = _mm_setzero_si128();
  auto load = [&](const uint8_t* p) { return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), zero); };
  const uint8_t* a = s + i - w;
  const uint8_t* b = s + i;
  const uint8_t* c = s + i + w;
  const __m128i aL = load(a - 1), aM = load(a), aR = load(a + 1);
  const __m128i bL = load(b - 1), bR = load(b + 1);
  const __m128i cL = load(c - 1), cM = load(c), cR = load(c + 1);
  const __m128i x = _mm_sub_epi16(_mm_add_epi16(_mm_add_epi16(aR, cR), _mm_add_epi16(bR, bR)),
                                  _mm_add_epi16(_mm_add_epi16(aL, cL), _mm_add_epi16(bL, bL)));
  const __m128i y = _mm_sub_epi16(_mm_add_epi16(_mm_add_epi16(cL, cR), _mm_add_epi16(cM, cM)),
                                  _mm_add_epi16(_mm_add_epi16(aL, aR), _mm_add_epi16(aM, aM)));
  // Interleaving x and y lets the multiply-add yield x * x + y * y per pixel in 32 bits.
  const __m128i pairsLo = _mm_unpacklo_epi16(x, y), pairsHi = _mm_unpackhi_epi16(x, y);
  const __m128i codeLo = CodesOf(_mm_madd_epi16(pairsLo, pairsLo));
  const __m128i codeHi = CodesOf(_mm_madd_epi16(pairsHi, pairsHi));
  // Codes reach 61312: pack them shifted into the signed range and shift back.
  const __m128i bias = _mm_set1_epi32(32768);
  // SSE2 packs 32-bit lanes only with signed saturation, which would clamp codes above 32767. For
  // example 61312 - 32768 = 28544 passes unclamped, and flipping the top bit gives 61312 again.
  const __m128i packed = _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(codeLo, bias), _mm_sub_epi32(codeHi, bias)),
                                       _mm_set1_epi16(static_cast<int16_t>(0x8000)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(gx + i), x);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(gy + i), y);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(magnitude + i), packed);
}
#endif

}  // namespace

void ComputeGradientsScalar(const uint8_t* source, int16_t* gx, int16_t* gy, uint16_t* magnitude, int width,
                            int rowsUsed, int ex, int ey) {
  const size_t w = static_cast<size_t>(width);
  for (int y = ey + 1; y <= rowsUsed - ey - 2; ++y)
    for (int x = ex + 1; x <= width - ex - 2; ++x) GradientAt(source, w, y * w + x, gx, gy, magnitude);
}

void ComputeGradients(const uint8_t* source, int16_t* gx, int16_t* gy, uint16_t* magnitude, int width, int rowsUsed,
                      int ex, int ey) {
#if defined(__SSE2__)
  const size_t w = static_cast<size_t>(width);
  const int last = width - ex - 2;
  for (int y = ey + 1; y <= rowsUsed - ey - 2; ++y) {
    int x = ex + 1;
    // The block covers x .. x + 7 and reads up to column x + 8, which is still inside the row
    // because last is at most width - 2 for a margin of 0 or more.
    for (; x + 7 <= last; x += 8) Gradient8(source, w, y * w + x, gx, gy, magnitude);
    for (; x <= last; ++x) GradientAt(source, w, y * w + x, gx, gy, magnitude);
  }
#else
  ComputeGradientsScalar(source, gx, gy, magnitude, width, rowsUsed, ex, ey);
#endif
}

// --- The detector ---------------------------------------------------------------

LineDetector::LineDetector(PanoCellGrid* grid, bool noVerticalLines)
    : grid(grid), tables(TrigTables::Instance()), tableRef(TrigTableRef::First()), noVerticalLines(noVerticalLines) {
  Clear();
}

LineDetector::~LineDetector() { Free(); }

// The vectors keep their capacity here for the next image; Free swaps them with empty ones because
// clear() alone does not release storage.
void LineDetector::Clear() {
  planes.reset();
  width = height = planeSize = imageWidth = rowsUsed = 0;
  planeCount = kPlaneCount;
  edgeChains.clear();
  lines.clear();
}

void LineDetector::Free() {
  Clear();
  std::vector<std::unique_ptr<GreatCircleLine>>().swap(lines);
  std::vector<std::unique_ptr<EdgeChain>>().swap(edgeChains);
  std::vector<LinePoint>().swap(linePoints);
  std::vector<PixelPosition>().swap(seedPoints);
  std::vector<PixelPosition>().swap(fillStack);
}

void LineDetector::Allocate(int planeWidth, int planeHeight, int period, int usedRows) {
  Clear();
  const int64_t size = static_cast<int64_t>(planeWidth) * planeHeight;
  // The product is taken in 64 bits so that it cannot overflow before the test, and the signs are
  // tested separately because two negative sizes give a positive product. The limit is INT_MAX
  // since planeSize and the pixel indices are int. Clear has already run, so a throw leaves an
  // empty detector.
  if (planeWidth < 0 || planeHeight < 0 || size > INT_MAX) throw std::bad_alloc();
  // The 16-bit planes start at indices 2, 4 and 6, so their byte offsets are even even when the
  // plane size is odd.
  planes.reset(new uint8_t[static_cast<size_t>(size) * kPlaneCount]());
  width = planeWidth;
  height = planeHeight;
  planeSize = static_cast<int>(size);
  imageWidth = period;
  // Rows past the planes are never examined.
  rowsUsed = std::min(usedRows, planeHeight);
}

void LineDetector::DetectLines() {
  if (!planes || width < 1 || height < 1) return;
  SmoothByteImage3x3(Plane(1), Plane(0), width, height);
  // Margin 2 fills gradients in rows 3 .. rowsUsed - 4. TraceEdges with margin 3 visits rows 4 ..
  // rowsUsed - 5, so the neighbours it compares all have computed magnitudes; the columns work
  // alike. Its margins must stay at least one larger than these.
  ComputeGradients(Plane(1), Plane16(2), Plane16(4), PlaneU16(6), width, rowsUsed, 2, 2);
  TraceEdges(3, 3, 192, 60);
  FitLines(15, 20, 4, 4);
}

void LineDetector::TraceEdges(int ex, int ey, int high, int low) {
  const int16_t* gx = Plane16(2);
  const int16_t* gy = Plane16(4);
  const uint16_t* m = PlaneU16(6);
  uint8_t* marks = Plane(8);
  std::memset(marks, 0, static_cast<size_t>(planeSize));
  std::vector<int32_t> stack;
  stack.reserve(524288);
  const int w = width;
  for (int y = ey + 1; y <= rowsUsed - ey - 2; ++y)
    for (int x = ex + 1; x <= w - ex - 2; ++x) {
      const int i = y * w + x;
      const int t = m[i];
      // Thresholds apply to magnitude codes, which are squared lengths in this range: gx = 8, gy =
      // 0 gives 64 and passes low = 60, while high = 192 needs a length of about 13.9.
      if (t < low) {
        marks[i] = 0;
        continue;
      }
      const int a = std::abs(gx[i]), b = std::abs(gy[i]);
      // Chooses the diagonal the gradient points along, with gy positive downwards. For gx = 10,
      // gy = 20, s is -1 and r is 0.5: side1 averages the pixels above and above left, side2 those
      // below and below right.
      const int s = gx[i] * gy[i] <= 0 ? 1 : -1;
      double side1, side2;
      if (a < b) {
        const double r = static_cast<double>(a) / b;
        side1 = (1 - r) * m[i - w] + r * m[i - w + s];
        side2 = (1 - r) * m[i + w] + r * m[i + w - s];
      } else {
        // Here a is 0 only when b is 0 too; the test avoids 0 / 0, which a low of 0 or less would
        // let through.
        const double r = a == 0 ? 0.0 : static_cast<double>(b) / a;
        side1 = (1 - r) * m[i - 1] + r * m[i - 1 + s * w];
        side2 = (1 - r) * m[i + 1] + r * m[i + 1 - s * w];
      }
      // The unequal comparisons settle ties: of two equal neighbours across an edge the left or
      // upper one stays and the other goes, so a plateau neither doubles the edge nor vanishes.
      if (side1 >= t || side2 > t) {
        marks[i] = 0;
        continue;
      }
      marks[i] = 1;
      if (t >= high) {
        marks[i] = 3;
        stack.push_back(i);
      }
    }
  const int neighbours[8] = {-w - 1, -w, -w + 1, -1, 1, w - 1, w, w + 1};
  // Spreads from strong pixels to connected candidates, once the scan has marked them all. Setting
  // 3 before pushing means a pixel is stacked only once. Candidates no strong pixel reaches keep
  // mark 1. The unmarked rim left by the margins keeps i + d inside the plane.
  while (!stack.empty()) {
    const int i = stack.back();
    stack.pop_back();
    for (int d : neighbours)
      if (marks[i + d] == 1) {
        marks[i + d] = 3;
        stack.push_back(i + d);
      }
  }
}
