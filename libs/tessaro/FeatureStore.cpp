/*
 * Keeps features and lines in one arena, measures descriptor distances and finds features through
 * two grids. NewFeature and AddLine fill the store; BuildContrastGrid then sorts the features by
 * three contrast values for FindCandidates, and BuildPixelCellGrid by position in the working
 * image for CollectNear. The grids point into the arena and do not follow later additions, so they
 * are to be built once the features are complete. Clear ends the life of every pointer handed out.
 */
#include "libs/tessaro/FeatureStore.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "libs/tessaro/LineArc.h"
#include "libs/tessaro/PanoNode.h"
#include "stitch/core/CpuFeatures.h"

namespace tessaro {

namespace {

constexpr double kSizeUnit = 0.0002;  // metres per stored size unit

double Contrast(const PanoFeature& f, int axis) {
  return axis == 0 ? f.contrast_x : axis == 1 ? f.contrast_y : f.contrast_xy;
}

bool Between(double value, double reference) { return value > 0.707 * reference && value < 1.414 * reference; }

// Patches of similar physical size (both sizes in metres).
bool SimilarSize(uint16_t width, uint16_t height, const PanoFeature& query) {
  // The unit cancels out, and one fitting dimension is enough: a query width of 100 accepts stored
  // widths from 71 to 141.
  return Between(width * kSizeUnit, query.width * kSizeUnit) || Between(height * kSizeUnit, query.height * kSizeUnit);
}

}  // namespace

namespace {

// Unit-norm descriptors keep the sum within 2^31; the wide sum and the limit
// guard against anything else. Eight values at a time: a difference of two
// 16-bit values squared is exact in 32 unsigned bits (below 2^32), and the
// squares are summed in 64 bits.
int32_t PortableDescriptorDistance(const int16_t* a, const int16_t* b) {
  typedef int16_t Values8 __attribute__((vector_size(16)));
  typedef uint32_t Words8 __attribute__((vector_size(32)));
  typedef uint64_t Sums8 __attribute__((vector_size(64)));
  static_assert(kDescriptorLength % 8 == 0, "whole vectors");
  Sums8 sums = {};
  for (int i = 0; i < kDescriptorLength; i += 8) {
    Values8 x, y;
    std::memcpy(&x, a + i, sizeof x);
    std::memcpy(&y, b + i, sizeof y);
    // A negative difference wraps, but its square is right modulo 2^32: 1 - 3 becomes 2^32 - 2,
    // whose square wraps to 4.
    const Words8 d = __builtin_convertvector(x, Words8) - __builtin_convertvector(y, Words8);
    sums += __builtin_convertvector(d * d, Sums8);
  }
  uint64_t sum = 0;
  for (int lane = 0; lane < 8; ++lane) sum += sums[lane];
  return static_cast<int32_t>(std::min<uint64_t>(sum, INT32_MAX));
}

#if defined(__GNUC__) && defined(__x86_64__)
// The same sum with AVX2: sixteen values a step, the differences in 32-bit
// lanes and their squares as signed 64-bit products of the even and odd
// lanes (exact for any pair of 16-bit values).
__attribute__((target("avx2"))) int32_t Avx2DescriptorDistance(const int16_t* a, const int16_t* b) {
  static_assert(kDescriptorLength % 16 == 0, "whole vectors");
  __m256i sum = _mm256_setzero_si256();
  for (int i = 0; i < kDescriptorLength; i += 16) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    const __m256i half[2][2] = {
        {_mm256_cvtepi16_epi32(_mm256_castsi256_si128(x)), _mm256_cvtepi16_epi32(_mm256_castsi256_si128(y))},
        {_mm256_cvtepi16_epi32(_mm256_extracti128_si256(x, 1)), _mm256_cvtepi16_epi32(_mm256_extracti128_si256(y, 1))}};
    for (const auto& h : half) {
      const __m256i d = _mm256_sub_epi32(h[0], h[1]);
      // The multiplication reads only the low half of each 64-bit lane, as a signed value, so the
      // odd differences are shifted down and the zeros above them do not matter.
      const __m256i odd = _mm256_srli_epi64(d, 32);
      sum = _mm256_add_epi64(sum, _mm256_add_epi64(_mm256_mul_epi32(d, d), _mm256_mul_epi32(odd, odd)));
    }
  }
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
  return static_cast<int32_t>(std::min<uint64_t>(lanes[0] + lanes[1] + lanes[2] + lanes[3], INT32_MAX));
}

using DistanceFunction = int32_t (*)(const int16_t*, const int16_t*);
// Picked once, during static initialisation, so static initialisers in other files must not ask
// for a distance. Both choices give the same result.
const DistanceFunction kDistance = ProcessorHasAvx2() ? Avx2DescriptorDistance : PortableDescriptorDistance;
#else
constexpr auto kDistance = PortableDescriptorDistance;
#endif

}  // namespace

int32_t DescriptorDistance(const PanoFeature& a, const PanoFeature& b) { return kDistance(a.descriptor, b.descriptor); }

int32_t PlainDescriptorDistance(const PanoFeature& a, const PanoFeature& b) {
  return PortableDescriptorDistance(a.descriptor, b.descriptor);
}

// The object lives in the arena and is not deleted on its own, so the pointer stays valid until
// Clear. A failed allocation returns null and leaves the list unchanged.
PanoFeature* FeatureStore::NewFeature() {
  void* memory = arena_.Allocate(static_cast<int>(sizeof(PanoFeature)));
  if (!memory) return nullptr;
  PanoFeature* f = new (memory) PanoFeature();
  features_.push_back(f);
  return f;
}

bool FeatureStore::AddLine(const LineArc& line) {
  void* memory = arena_.Allocate(static_cast<int>(sizeof(LineArc)));
  if (!memory) return false;
  lines_.push_back(new (memory) LineArc(line));
  return true;
}

// Swapping with an empty vector gives the memory back, which clear() need not do. Until then the
// lists still point into the released arena, so nothing may follow them in between.
void FeatureStore::Clear() {
  arena_.Release();
  std::vector<PanoFeature*>().swap(features_);
  std::vector<Cell>().swap(contrastCells_);
  std::vector<uint32_t>().swap(contrastStarts_);
  std::vector<CellEntry>().swap(contrastEntries_);
  std::vector<Cell>().swap(pixelCells_);
  std::vector<LineArc*>().swap(lines_);
  pixelColumns_ = pixelRows_ = 0;
  for (int a = 0; a < 3; ++a) origin[a] = cellSize[a] = cellCount[a] = 0;
}

// Records the cells in two forms: linked lists through contrastNext, and one flat array in which
// contrastStarts_ gives the first entry of each cell. Both keep the order of features_ within a
// cell.
void FeatureStore::BuildContrastGrid() {
  contrastCells_.clear();
  contrastStarts_.clear();
  contrastEntries_.clear();
  for (int a = 0; a < 3; ++a) origin[a] = cellSize[a] = cellCount[a] = 0;
  if (features_.empty()) return;
  const double n = static_cast<double>(features_.size());
  // Few features get wider cells, so that a search over a fixed number of cells meets more of
  // them: 1000 features give sqrt(4) = 2, and from 4000 on the factor is 1.
  const double widen = std::max(std::sqrt(4000.0 / (n + 1e-9)), 1.0);
  for (int a = 0; a < 3; ++a) {
    double lo = Contrast(*features_[0], a), hi = lo, sum = 0;
    for (const PanoFeature* f : features_) {
      const double v = Contrast(*f, a);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      sum += v;
    }
    const double mean = sum / n;
    double squares = 0;
    for (const PanoFeature* f : features_) squares += (Contrast(*f, a) - mean) * (Contrast(*f, a) - mean);
    const double sigma = std::sqrt(squares / (n + 1e-9));
    // The floor of 0.1 keeps the cell size above zero when all features agree. With sigma 0.5 and
    // widen 2 a cell is 0.2 wide.
    cellSize[a] = std::max(sigma, 0.1) * 0.2 * widen;
    origin[a] = lo - 1e-9;
    cellCount[a] = static_cast<int32_t>((hi - lo + 2e-9) / cellSize[a]) + 1;
  }
  const size_t cells = static_cast<size_t>(cellCount[0]) * cellCount[1] * cellCount[2];
  contrastCells_.assign(cells, Cell{});
  contrastStarts_.assign(cells + 1, 0);
  std::vector<uint32_t> cellOf(features_.size());
  for (size_t i = 0; i < features_.size(); ++i) {
    PanoFeature* f = features_[i];
    int k[3];
    for (int a = 0; a < 3; ++a)
      k[a] = std::min(std::max(static_cast<int>((Contrast(*f, a) - origin[a]) / cellSize[a]), 0), cellCount[a] - 1);
    cellOf[i] = static_cast<uint32_t>((static_cast<size_t>(k[0]) * cellCount[1] + k[1]) * cellCount[2] + k[2]);
    Cell& cell = contrastCells_[cellOf[i]];
    f->contrastNext = nullptr;
    if (cell.tail)
      cell.tail->contrastNext = f;
    else
      cell.head = f;
    cell.tail = f;
    // Counts go one slot late so that the running sum below turns them into starts: counts of 2, 0
    // and 3 become 0, 2, 2, 5, and cell 2 owns entries 2 to 4.
    ++contrastStarts_[cellOf[i] + 1];
  }
  for (size_t c = 0; c < cells; ++c) contrastStarts_[c + 1] += contrastStarts_[c];
  contrastEntries_.resize(features_.size());
  // These are moving write positions, one per cell, which leave the starts themselves untouched.
  std::vector<uint32_t> next(contrastStarts_.begin(), contrastStarts_.end() - 1);
  for (size_t i = 0; i < features_.size(); ++i)
    contrastEntries_[next[cellOf[i]]++] = {features_[i], features_[i]->width, features_[i]->height};
}

void FeatureStore::BuildPixelCellGrid(const PanoNode& node) {
  if (features_.empty()) return;
  const int w = node.WorkingWidth(), h = node.WorkingHeight();
  if (w < 1 || h < 1) return;
  // Cells are 8 pixels square and a partial one counts: 2048 columns make 256 cells, 2049 would
  // make 257.
  pixelColumns_ = (w - 1) / 8 + 1;
  pixelRows_ = (h - 1) / 8 + 1;
  pixelCells_.assign(static_cast<size_t>(pixelColumns_) * pixelRows_, Cell{});
  for (PanoFeature* f : features_) {
    const PixelPosition p = node.DirectionToPixel({f->longitude, f->polar});
    Cell& cell = pixelCells_[static_cast<size_t>(p.column >> 3) + static_cast<size_t>(p.row >> 3) * pixelColumns_];
    f->pixelNext = nullptr;
    if (cell.tail)
      cell.tail->pixelNext = f;
    else
      cell.head = f;
    cell.tail = f;
  }
}

// Visits the cells around the query in cubic shells of growing radius. Shells 0 and 1 are not cut
// short; from shell 2 on the search may stop between cells, so which far candidates appear depends
// on the loop order. Whole cells are added, so out can end above kEnoughCandidates.
void FeatureStore::FindCandidates(const PanoFeature& query, std::vector<const PanoFeature*>& out,
                                  bool lidarMode) const {
  out.clear();
  if (contrastCells_.empty()) return;
  // The query's cell, unclamped (a query outside the range visits nothing);
  // kept as doubles so that a far query cannot overflow an index.
  double k[3];
  for (int a = 0; a < 3; ++a) k[a] = std::trunc((Contrast(query, a) - origin[a]) / cellSize[a]);
  // The test is on the cell after the offset, so a query at k = -1 still reaches cell 0 from shell
  // 1 on.
  auto inside = [&](int a, int offset) { return k[a] + offset >= 0 && k[a] + offset < cellCount[a]; };
  for (int r = 0; r <= kSearchRadius; ++r) {
    for (int dx = -r; dx <= r; ++dx) {
      if (!inside(0, dx)) continue;
      for (int dy = -r; dy <= r; ++dy) {
        if (!inside(1, dy)) continue;
        for (int dxy = -r; dxy <= r; ++dxy) {
          // Skips the inside of the cube, which earlier shells have covered: shell 1 visits at
          // most 26 cells, not 27.
          if (std::abs(dx) != r && std::abs(dy) != r && std::abs(dxy) != r) continue;
          if (!inside(2, dxy)) continue;
          const size_t cell = (static_cast<size_t>(k[0] + dx) * cellCount[1] + static_cast<size_t>(k[1] + dy)) *
                                  cellCount[2] +
                              static_cast<size_t>(k[2] + dxy);
          const CellEntry* const end = contrastEntries_.data() + contrastStarts_[cell + 1];
          for (const CellEntry* e = contrastEntries_.data() + contrastStarts_[cell]; e != end; ++e)
            if (!lidarMode || SimilarSize(e->width, e->height, query)) out.push_back(e->feature);
          if (out.size() >= kEnoughCandidates && r >= 2) return;
        }
      }
    }
    if (out.size() >= kEnoughCandidates && r >= 1) return;
  }
}

// Column and row count grid cells, not pixels. Matches are appended without clearing out, so a
// caller can gather several cells. The limits are strict, and a tolerance of 0 matches nothing.
void FeatureStore::CollectNear(int column, int row, const PanoFeature& query, const ContrastTolerances& t,
                               std::vector<const PanoFeature*>& out) const {
  if (column < 0 || row < 0 || column >= pixelColumns_ || row >= pixelRows_) return;
  for (const PanoFeature* f = pixelCells_[static_cast<size_t>(row) * pixelColumns_ + column].head; f; f = f->pixelNext)
    if (std::fabs(f->contrast_x - query.contrast_x) < t.x && std::fabs(f->contrast_y - query.contrast_y) < t.y &&
        std::fabs(f->contrast_xy - query.contrast_xy) < t.xy)
      out.push_back(f);
}

}  // namespace tessaro
