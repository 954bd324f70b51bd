// Per-cell seam records. A seam cell of the panorama cell grid owns one
// CellCandidates record: its range of depth levels, a middle level, a primary
// lens and one SeamPath span for every other lens that meets the primary lens
// across the seam here. Spans of neighbouring seam cells are linked into
// chains (previous toward the path start, next toward its end). A span prices
// the seam at every level of its range by comparing the two lenses' patches;
// projections are made at up to ten key levels and interpolated between them,
// prices are cached per level.
// The pricing members (ImagePositionAt, CostAt, TotalCostAt) need the seam
// search's LensSampler and live with it (stitch/seams/SeamPathCosts.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class LensSampler;
class CellCandidates;

// Key step of a level range first .. first + span: keys at first + k * step,
// k = 0 .. 9, cover every level of the range.
int16_t KeyLevelStep(int span);

// Ten projected key positions, -1 until computed.
struct KeyPositions {
  static constexpr int kKeys = 10;
  float xy[kKeys][2];
  void Clear();
};

class SeamPath {
public:
  SeamPath(CellCandidates* record, int lensB, int bandLow, int bandHigh, int first, int last, int middle,
           SeamPath* next);
  // Copy with its own caches and the same links.
  SeamPath(const SeamPath& other);
  SeamPath& operator=(const SeamPath&) = delete;
  // Unlinks the neighbours' references to this span.
  ~SeamPath();

  // Position of the span's cell in lens B's preview at a level.
  void ImagePositionAt(int level, const LensSampler& sampler, int16_t* x, int16_t* y);
  // Patch cost between the primary lens and lens B at a level (cached);
  // 3.4028235e37 outside the range (flag unchanged).
  float CostAt(int level, const LensSampler& sampler, uint8_t* flag);

  int16_t column = 0, row = 0;
  int16_t bandLow = 0, bandHigh = 0;
  int16_t first = 0, last = 0;
  int16_t proposedLow = 0, proposedHigh = 0;
  int16_t middle = 0;
  int16_t lensA = 0, lensB = 0;
  CellCandidates* record = nullptr;
  std::vector<float> costCache;  // per level first .. last, -1 = not computed
  std::vector<uint8_t> flagCache;
  KeyPositions keys;
  int16_t keyStep = 1;
  float keyStepReciprocal = 1.0f;
  SeamPath* previous = nullptr; // toward the path start
  SeamPath* next = nullptr;     // toward the path end
};

class CellCandidates {
public:
  CellCandidates() = default;
  CellCandidates(const CellCandidates&) = delete;
  CellCandidates& operator=(const CellCandidates&) = delete;
  ~CellCandidates() { Free(); }

  void Init(int column, int row, int first, int last, int middle, int primaryLens, int lensCount);
  SeamPath* AddSpan(int lensB, int bandLow, int bandHigh, int middle, SeamPath* next);
  // Destroys the span when it is one of this record's; others are ignored.
  void RemoveSpan(SeamPath* span);
  void SplitThroughSpans();
  void ClearSpans();
  void Free();

  void AddItem(int lensKey);
  void IndexItems();
  void SetItemValue(int lensKey, int slot, float value);

  // Smallest proposed band high and largest proposed band low over the spans
  // (32767 and 0 without spans).
  void ProposedBounds(int* low, int* high) const;
  float MeanMiddle() const;
  void ImagePositionAt(int level, const LensSampler& sampler, int16_t* x, int16_t* y);
  // Sum of the spans' costs, the AND of their flags (1 without spans) and the
  // record's weight.
  float TotalCostAt(int level, const LensSampler& sampler, uint8_t* flag, float* weight);

  int SpanCount() const { return static_cast<int>(spans.size()); }
  SeamPath* Span(int i) const { return spans[static_cast<size_t>(i)].get(); }
  SeamPath* LastSpan() const { return spans.empty() ? nullptr : spans.back().get(); }

  struct Item {
    int16_t lens;
    float value[4];
  };

  int16_t column = 0, row = 0;
  int16_t first = 0, last = 0;
  int16_t middle = 0;
  int16_t primaryLens = 0;
  std::vector<std::unique_ptr<SeamPath>> spans;
  std::vector<Item> items;
  std::vector<int16_t> itemIndex; // per lens record, -1 = no item
  KeyPositions keys;
  int16_t keyStep = 1;
  float keyStepReciprocal = 1.0f;
  float weight = 1.0f;   // 1 / (spans + 1)
  float pathCost = 0.0f; // written by the path marking

private:
  void UpdateWeight() { weight = 1.0f / static_cast<float>(spans.size() + 1); }
};
