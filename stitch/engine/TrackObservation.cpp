/*
 * Scores how well a 16 x 16 source patch matches a target level at places near the projection of a
 * ray between two distances. Init fills the record and lays out the window, whose cellCount tells
 * the caller how large the arrays for AttachWindow must be. ScoreAt and ScoreAtCell then turn
 * positions and indexes into each other and fill the cache on demand through Compare. Patch,
 * weights and their two sums start at zero and must be set before the first cached comparison,
 * since a stored score is not computed again.
 */
#include "stitch/engine/TrackObservation.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "stitch/core/CpuFeatures.h"
#include "stitch/engine/MatchImage.h"
#include "stitch/engine/MatchMetrics.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

using namespace matchmetrics;

namespace {
// Two clipped rows leave 14 * 16 = 224 pixels and are refused, while one row and one column leave
// 15 * 15 = 225 and pass. Any accepted overlap therefore has at least 15 rows, which the whole-row
// costs rely on.
constexpr int kSmallOverlap = 224;  // at most this many pixels: more than one row or column clipped
constexpr int kFullOverlap = 256;
constexpr double kZeroLength = 1e-6;  // level pixels

bool Finite(double v) { return std::isfinite(v); }

// Sum of weight x value over rows i0 .. i1 - 1 and columns j0 .. j1 - 1 of a
// patch, the value rows `stride` apart (integers: the order does not change
// the sum).
int WeightedRows(const uint8_t (*weight)[TrackObservation::kPatch], const uint16_t* value, long stride, int i0,
                 int i1, int j0, int j1) {
#if defined(__SSE2__)
  // Each load takes 16 entries, so clipped columns must go to the plain loop. Within the bounds
  // below, a full patch sums to at most 256 * 255 * 32767 = 2139029760, which still fits in an
  // int.
  if (j0 == 0 && j1 == TrackObservation::kPatch) {
    // Values below 2^15 and weights below 2^8: 16-bit products summed in
    // pairs, the rows' sums kept in the lanes until the end.
    const __m128i zero = _mm_setzero_si128();
    __m128i s = zero;
    for (int i = i0; i < i1; ++i) {
      const uint16_t* row = value + i * stride;
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weight[i]));
      const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
      const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 8));
      s = _mm_add_epi32(s, _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(w, zero), v0),
                                         _mm_madd_epi16(_mm_unpackhi_epi8(w, zero), v1)));
    }
    // Adds the upper half to the lower, then the neighbouring lane, so that lane 0 holds the
    // total.
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
  }
#endif
  int sum = 0;
  for (int i = i0; i < i1; ++i)
    for (int j = j0; j < j1; ++j) sum += weight[i][j] * value[i * stride + j];
  return sum;
}

#if defined(__GNUC__) && defined(__x86_64__)
#define TRACK_PATCH_HAVE_VBMI 1
#define TRACK_PATCH_VBMI gnu::target("avx512f,avx512bw,avx512vbmi")

// Entry idx (0 .. 255) of a 256-byte table held in four registers, for 64
// indexes at once.
[[TRACK_PATCH_VBMI, gnu::always_inline]] inline __m512i Lookup256(const __m512i table[4], __m512i idx) {
  // The permutation looks only at the low seven bits of an index, so both halves are read and bit
  // 7 picks between them. Index 200 reads entry 72 of each half and takes the high one, byte 8 of
  // table[3].
  const __m512i low = _mm512_permutex2var_epi8(table[0], idx, table[1]);
  const __m512i high = _mm512_permutex2var_epi8(table[2], idx, table[3]);
  return _mm512_mask_blend_epi8(_mm512_movepi8_mask(idx), low, high);
}

[[TRACK_PATCH_VBMI, gnu::always_inline]] inline void LoadTable(const uint8_t* bytes, __m512i table[4]) {
  for (int k = 0; k < 4; ++k) table[k] = _mm512_loadu_si512(bytes + 64 * k);
}

// The difference costs of whole patch rows i0 .. i1 - 1 (i1 - i0 >= 15), four
// rows to a register: the brightened side through the byte form of its
// transfer row, the weight of |d| as its two bytes, summed per byte lane.
// All sixteen target rows lie inside the level whenever fifteen do, so they
// are read; the rows outside i0 .. i1 count nothing.
[[TRACK_PATCH_VBMI]] int WholeRowCostsVbmi(const uint8_t (*patch)[16], const uint8_t* target, long stride, int i0,
                                          int i1, const uint8_t* brighten, const ColourMetricTables* metrics,
                                          bool brightenTarget) {
  __m512i shifted[4], low[4], high[4];
  LoadTable(brighten, shifted);
  LoadTable(metrics->diffWeightLow, low);
  LoadTable(metrics->diffWeightHigh, high);
  __m512i lowSum = _mm512_setzero_si512(), highSum = _mm512_setzero_si512();
  for (int g = 0; g < 16; g += 4) {
    // One mask bit per byte, sixteen per patch row: with i0 = 1 the first group clears its low 16
    // bits.
    __mmask64 rows = 0;
    for (int r = 0; r < 4; ++r)
      if (g + r >= i0 && g + r < i1) rows |= __mmask64{0xffff} << (16 * r);
    const __m512i p = _mm512_loadu_si512(patch[g]);
    // The border is at least one pixel wide, so a patch with one row clipped still starts at or
    // above row 0 of the level and ends inside it.
    auto row = [&](int r) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(target + (g + r) * stride)); };
    __m512i t = _mm512_castsi128_si512(row(0));
    t = _mm512_inserti32x4(t, row(1), 1);
    t = _mm512_inserti32x4(t, row(2), 2);
    t = _mm512_inserti32x4(t, row(3), 3);
    const __m512i a = brightenTarget ? p : Lookup256(shifted, p);
    const __m512i b = brightenTarget ? Lookup256(shifted, t) : t;
    // Larger minus smaller gives |d| in unsigned bytes without widening.
    const __m512i d = _mm512_sub_epi8(_mm512_max_epu8(a, b), _mm512_min_epu8(a, b));
    // The mask is applied to the looked-up weights rather than to d, so skipped rows add nothing
    // whatever the table holds for a zero difference. The sum against zero adds each eight bytes
    // into a 64-bit lane.
    lowSum = _mm512_add_epi64(lowSum, _mm512_sad_epu8(_mm512_maskz_mov_epi8(rows, Lookup256(low, d)),
                                                      _mm512_setzero_si512()));
    highSum = _mm512_add_epi64(highSum, _mm512_sad_epu8(_mm512_maskz_mov_epi8(rows, Lookup256(high, d)),
                                                        _mm512_setzero_si512()));
  }
  int64_t lanes[2][8];
  _mm512_storeu_si512(lanes[0], lowSum);
  _mm512_storeu_si512(lanes[1], highSum);
  int64_t sum = 0;
  for (int k = 0; k < 8; ++k) sum += lanes[0][k] + 256 * lanes[1][k];
  return static_cast<int>(sum);
}
#endif

}  // namespace

// The byte-lane costs where the processor has them (they give the same sums).
TrackObservation::WholeRowCosts TrackObservation::ChosenWholeRowCosts() {
#if defined(TRACK_PATCH_HAVE_VBMI)
  if (ProcessorHasAvx512Vbmi()) return WholeRowCostsVbmi;
#endif
  // Null makes Compare use its plain loops.
  return nullptr;
}

bool TrackObservation::Init(int levelIndex, int column, int row, MatchImage* sourceImage, MatchImage* targetImage,
                            const double centrePoint[2], const double ideal[2], double cosineValue,
                            const double farRange[2], const double nearRange[2]) {
  level = Clamp(levelIndex, 0, MatchImage::kLevels - 1);
  cell[0] = column;
  cell[1] = row;
  source = sourceImage;
  target = targetImage;
  targetPixels = target->Level(level);
  targetLinear = target->LinearLevel(level);
  levelSize[0] = target->LevelWidth(level);
  levelSize[1] = target->LevelHeight(level);
  levelCentre[0] = (levelSize[0] - 1) * 0.5;
  levelCentre[1] = (levelSize[1] - 1) * 0.5;
  // A level pixel spans 8, 4 or 2 preview pixels at levels 0, 1 and 2, hence the power of two over
  // the half diagonal.
  scale[0] = static_cast<double>(1 << (3 - level)) / target->projection.halfDiagonal;
  scale[1] = 1.0 / scale[0];
  // The unusable rim is 1, 2 or 4 pixels by level; the first two border entries are inclusive, the
  // last two exclusive.
  const int step = 1 << level;
  border[0] = step;
  border[1] = step;
  border[2] = levelSize[0] - step;
  border[3] = levelSize[1] - step;
  centre[0] = centrePoint[0];
  centre[1] = centrePoint[1];
  idealPoint[0] = ideal[0];
  idealPoint[1] = ideal[1];
  cosine = cosineValue;
  farPair[0] = farRange[0];
  farPair[1] = farRange[1];
  nearPair[0] = nearRange[0];
  nearPair[1] = nearRange[1];
  majorIsX = 0;
  majorReach = minorReach = 0;
  majorLength = minorWidth = 1;
  slope = 0;
  cellCount = 1;
  centreCell = 0;
  nearAhead = 0;
  origin[0] = origin[1] = 0;
  bestOrigin[0] = bestOrigin[1] = 0;
  // Despite its name this stands for the sum of the weights: Compare uses it and meanWeight
  // unchecked at full overlap, so both must agree with patch and weights.
  validCount = 0;
  meanWeight = 0;
  scores = nullptr;
  overlaps = nullptr;
  scoreCentre = nullptr;
  overlapCentre = nullptr;
  bestInverseDistance = 0;
  distinctAlong = 0;
  distinctAcross = 0;
  pixelsPerInverse = 0;
  std::memset(patch, 0, sizeof patch);
  std::memset(weights, 0, sizeof weights);
  metrics = Tables();
  // Must come last, as it reads the images, scale, level centre and both ranges set above.
  return LayoutWindow();
}

void TrackObservation::ProjectAtDistance(double distance, double normalised[2]) const {
  double point[3];
  source->PointOnRay(idealPoint, distance, cosine, point);
  target->ProjectPoint(point, normalised);
}

void TrackObservation::OriginAtDistance(double distance, int32_t out[2]) const {
  double e[2];
  ProjectAtDistance(distance, e);
  out[0] = PatchOrigin(levelCentre[0] + scale[1] * e[0]);
  out[1] = PatchOrigin(levelCentre[1] + scale[1] * e[1]);
}

bool TrackObservation::LayoutWindow() {
  const double inverseSpan = nearPair[1] - farPair[1];
  // Written as a negated test so that NaN is refused too.
  if (!(inverseSpan > 0) || !Finite(inverseSpan)) return false;
  double eFar[2], eNear[2];
  ProjectAtDistance(farPair[0], eFar);
  ProjectAtDistance(nearPair[0], eNear);
  if (!Finite(eFar[0]) || !Finite(eFar[1]) || !Finite(eNear[0]) || !Finite(eNear[1])) return false;

  const double k = scale[1];
  // The middle of the projected segment becomes cell (0, 0).
  origin[0] = PatchOrigin(levelCentre[0] + k * (eNear[0] + eFar[0]) * 0.5);
  origin[1] = PatchOrigin(levelCentre[1] + k * (eNear[1] + eFar[1]) * 0.5);
  bestOrigin[0] = origin[0];
  bestOrigin[1] = origin[1];

  const double dx = eNear[0] - eFar[0], dy = eNear[1] - eFar[1];
  // Taking the longer axis as major keeps the slope within -1 .. 1, so neighbouring samples shift
  // by at most about one pixel across.
  majorIsX = std::fabs(dx) > std::fabs(dy);
  const double dMajor = majorIsX ? dx : dy, dMinor = majorIsX ? dy : dx;
  // A segment of zero length (well below a millionth of a pixel) has no
  // direction to search along.
  if (!(std::fabs(dMajor) * k > kZeroLength)) return false;
  nearAhead = dMajor > 0;

  // Half the segment length, rounded, plus 10 spare pixels at each end: 40 pixels give 20 + 10 =
  // 30, a major length of 61. The limit is tested before the cast, so a huge value never reaches
  // the integer.
  const double reach = std::floor(std::fabs(dMajor) * k * 0.5 + 0.5) + 10;
  if (!(reach <= kMaxReach)) return false;
  majorReach = static_cast<int32_t>(reach);
  const double r = dMinor / dMajor;
  slope = ToQ16(r);
  // Between 10 and 20 cells to each side: a ratio of 0.5 gives 15, a width of 31.
  minorReach = static_cast<int32_t>(std::floor((std::fabs(r) + 1) * 10 + 0.5));
  // Signed: negative when nearer points lie towards smaller major coordinates.
  pixelsPerInverse = dMajor * k / inverseSpan;
  majorLength = 2 * majorReach + 1;
  minorWidth = 2 * minorReach + 1;
  cellCount = majorLength * minorWidth;
  // Both lengths are odd, so this is the exact middle: 61 * 31 = 1891 cells give 945 = 30 * 31 +
  // 15.
  centreCell = (cellCount - 1) / 2;
  return true;
}

// The arrays stay the caller's. Laying out the window again changes cellCount and centreCell, so
// the arrays must then be bound anew.
void TrackObservation::AttachWindow(uint16_t* scoreArray, uint8_t* overlapArray) {
  scores = scoreArray;
  overlaps = overlapArray;
  for (int i = 0; i < cellCount; ++i) scores[i] = kUncached;
  std::memset(overlaps, 0, static_cast<size_t>(cellCount));
  scoreCentre = scores + centreCell;
  overlapCentre = overlaps + centreCell;
}

void TrackObservation::Position(int major, int minor, int* x, int* y) const {
  *x = majorIsX ? major : minor;
  *y = majorIsX ? minor : major;
}

// Finds a first, because the rounded slope offset at a has to be taken off the minor coordinate to
// get b. Both are written even when the result is false.
bool TrackObservation::CellOf(int x, int y, int* a, int* b) const {
  const int p[2] = {x, y};
  *a = MajorOf(p) - MajorOf(origin);
  *b = static_cast<int>(MinorOf(p) - MinorOf(origin) - RoundQ16(static_cast<int64_t>(slope) * *a));
  return std::abs(*a) <= majorReach && std::abs(*b) <= minorReach;
}

// Inverse of CellIndex, dividing with rounding towards minus infinity so that b stays in
// -minorReach .. minorReach. With width 31 and reach 15, rel = -16 gives a = -1, b = 15; plain
// division would give a = 0, b = -16.
void TrackObservation::CellAB(int index, int* a, int* b) const {
  const int rel = index - centreCell;
  const int shifted = rel + minorReach;
  *a = shifted >= 0 ? shifted / minorWidth : -((-shifted + minorWidth - 1) / minorWidth);
  *b = rel - *a * minorWidth;
}

// Must round the slope offset exactly as CellOf does, or a position and its index would no longer
// match.
void TrackObservation::CellPosition(int index, int* x, int* y) const {
  int a, b;
  CellAB(index, &a, &b);
  Position(MajorOf(origin) + a, static_cast<int>(MinorOf(origin) + RoundQ16(static_cast<int64_t>(slope) * a) + b), x,
           y);
}

int TrackObservation::ComparePatch(int x, int y, int* overlap) const {
  // Chosen once, on the first call, and shared by all observations.
  static const WholeRowCosts fast = ChosenWholeRowCosts();
  return Compare(x, y, overlap, fast);
}

int TrackObservation::ComparePatchPortable(int x, int y, int* overlap) const {
  return Compare(x, y, overlap, nullptr);
}

int TrackObservation::Compare(int x, int y, int* overlap, WholeRowCosts fast) const {
  // Clips the patch to the border: border[0] = 4 and x = 1 leave columns 3 .. 15, or 208 pixels,
  // too few to score.
  const int j0 = std::max(border[0] - x, 0), j1 = std::min(border[2] - x, kPatch);
  const int i0 = std::max(border[1] - y, 0), i1 = std::min(border[3] - y, kPatch);
  if (j0 >= j1 || i0 >= i1) {
    *overlap = 0;
    return kInvalidScore;
  }
  const int n = (i1 - i0) * (j1 - j0);
  *overlap = n;
  if (n <= kSmallOverlap) return kInvalidScore;

  const int32_t* linear = metrics->linearOfCode;
  const int stride = levelSize[0];
  int total = validCount, sourceMean = meanWeight;
  // The stored sums cover the whole patch, so a clipped one needs its own for both means to cover
  // the same pixels.
  if (n < kFullOverlap) {
    int sum = 0;
    total = 0;
    for (int i = i0; i < i1; ++i)
      for (int j = j0; j < j1; ++j) {
        total += weights[i][j];
        sum += weights[i][j] * linear[patch[i][j]];
      }
    sourceMean = total > 0 ? sum / total : 0;
  }
  int targetSum = 0;
  if (targetLinear) {
    targetSum = WeightedRows(weights, targetLinear + static_cast<long>(y) * stride + x, stride, i0, i1, j0, j1);
  } else {
    for (int i = i0; i < i1; ++i) {
      const uint8_t* row = targetPixels + static_cast<long>(y + i) * stride + x;
      for (int j = j0; j < j1; ++j) targetSum += weights[i][j] * linear[row[j]];
    }
  }
  const int targetMean = total > 0 ? targetSum / total : 0;

  // The darker side is brightened by the mean difference before the costs are taken.
  const int shift = std::min((std::abs(sourceMean - targetMean) + 4) >> 3, 255);
  // The shift is an eighth of the mean difference, rounded: 100 gives 104 >> 3 = 13.
  const int32_t* brighten = BrightenRow(metrics, shift);
  // Points at the middle of the table so that negative differences index it directly: -30 reads
  // entry 226.
  const int32_t* cost = metrics->diffWeight + 256;
  int c = 0;
  // The fast form reads all 16 columns; the overlap test has already ensured 15 rows.
  if (fast && j0 == 0 && j1 == kPatch && metrics->byteFormsValid) {
    c = fast(patch, targetPixels + static_cast<long>(y) * stride + x, stride, i0, i1,
             metrics->shiftedCodeBytes[shift], metrics, targetMean < sourceMean);
  } else if (targetMean < sourceMean) {
    for (int i = i0; i < i1; ++i) {
      const uint8_t* row = targetPixels + static_cast<long>(y + i) * stride + x;
      for (int j = j0; j < j1; ++j) c += cost[patch[i][j] - brighten[row[j]]];
    }
  } else {
    for (int i = i0; i < i1; ++i) {
      const uint8_t* row = targetPixels + static_cast<long>(y + i) * stride + x;
      for (int j = j0; j < j1; ++j) c += cost[brighten[patch[i][j]] - row[j]];
    }
  }
  // Scales a clipped cost up to 256 pixels so that scores compare: 1500 over 240 pixels becomes
  // 1600.
  if (n < kFullOverlap) c = c * kFullOverlap / n;
  return ScoreCurve(metrics, c >> 3);
}

int TrackObservation::CachedScore(int index) {
  int x, y, overlap;
  // Without arrays, or for an index beyond them, the cell is compared but nothing is stored.
  if (!scores || index < 0 || index >= cellCount) {
    CellPosition(index, &x, &y);
    return ComparePatch(x, y, &overlap);
  }
  // Invalid scores are stored as well, so cells at the border are not compared again.
  if (scores[index] == kUncached) {
    CellPosition(index, &x, &y);
    scores[index] = static_cast<uint16_t>(ComparePatch(x, y, &overlap));
    // A full overlap of 256 is stored as 255, which no clipped patch can produce.
    overlaps[index] = static_cast<uint8_t>(std::min(overlap, 255));
  }
  return scores[index];
}

int TrackObservation::ScoreAt(int x, int y) {
  int a, b, overlap;
  if (scores && CellOf(x, y, &a, &b)) return CachedScore(CellIndex(a, b));
  return ComparePatch(x, y, &overlap);
}

int TrackObservation::ScoreAtCell(int index) { return CachedScore(index); }
