/*
 * Keeps the depth-level bookkeeping of one seam cell: a level range, the spans that compare its
 * primary lens with other lenses, and a small lens-keyed value list. Init has to come first,
 * because AddSpan copies the record's range and lens into each new span. The record owns its
 * spans, while previous and next are plain pointers into other records, so a dying span clears the
 * links that lead to it. Item values are reached through an index that IndexItems must build after
 * the AddItem calls.
 */
#include "stitch/engine/CellCandidates.h"

#include <algorithm>

// Nine steps must reach the end of the range: span 200 gives 23, and 9 * 23 = 207. Spans 20 .. 179
// share step 20, which reaches 180. Below that the step is the span itself, so two keys enclose
// the range. The result is at least 1 because callers take its reciprocal.
int16_t KeyLevelStep(int span) {
  if (span >= 180) return static_cast<int16_t>(span / 9 + 1);
  if (span >= 20) return 20;
  if (span >= 2) return static_cast<int16_t>(span);
  return 1;
}

void KeyPositions::Clear() {
  for (auto& k : xy) k[0] = k[1] = -1.0f;
}

SeamPath::SeamPath(CellCandidates* owner, int lens, int low, int high, int firstLevel, int lastLevel, int mid,
                   SeamPath* nextSpan)
    : column(owner->column), row(owner->row), first(static_cast<int16_t>(firstLevel)),
      last(static_cast<int16_t>(std::max(firstLevel, lastLevel))), lensA(owner->primaryLens),
      lensB(static_cast<int16_t>(lens)), record(owner), next(nextSpan) {
  // Needs first <= last, which the max in the initialiser list ensures even for a reversed range;
  // the caches then hold at least one level.
  auto clamp = [this](int v) { return static_cast<int16_t>(std::min(std::max(v, int{first}), int{last})); };
  bandLow = clamp(low);
  bandHigh = clamp(high);
  middle = clamp(mid);
  proposedLow = bandLow;
  proposedHigh = bandHigh;
  const size_t count = static_cast<size_t>(last - first + 1);
  costCache.assign(count, -1.0f);
  flagCache.assign(count, 0);
  keys.Clear();
  keyStep = KeyLevelStep(last - first);
  keyStepReciprocal = 1.0f / static_cast<float>(keyStep);
}

// The neighbours still point at the original after this copy, so the caller has to redirect them,
// as SplitThroughSpans does.
SeamPath::SeamPath(const SeamPath& o)
    : column(o.column), row(o.row), bandLow(o.bandLow), bandHigh(o.bandHigh), first(o.first), last(o.last),
      proposedLow(o.proposedLow), proposedHigh(o.proposedHigh), middle(o.middle), lensA(o.lensA), lensB(o.lensB),
      record(o.record), costCache(o.costCache), flagCache(o.flagCache), keys(o.keys), keyStep(o.keyStep),
      keyStepReciprocal(1.0f / static_cast<float>(o.keyStep)), previous(o.previous), next(o.next) {}

SeamPath::~SeamPath() {
  // The comparison matters for split spans: a neighbour that already points at another span keeps
  // its link.
  if (previous && previous->next == this) previous->next = nullptr;
  if (next && next->previous == this) next->previous = nullptr;
}

void CellCandidates::Init(int c, int r, int firstLevel, int lastLevel, int mid, int lens, int lensCount) {
  column = static_cast<int16_t>(c);
  row = static_cast<int16_t>(r);
  first = static_cast<int16_t>(firstLevel);
  last = static_cast<int16_t>(std::max(firstLevel, lastLevel));
  middle = static_cast<int16_t>(mid);
  primaryLens = static_cast<int16_t>(lens);
  // The spans are not deleted here: Init is for an empty record.
  for (auto& span : spans) span.release();
  spans.clear();
  items.clear();
  const size_t n = static_cast<size_t>(std::max(lensCount, 0));
  // The spare half saves reallocation: 20 lenses allocate 30 entries, enough for a later Init with
  // up to 30.
  if (itemIndex.size() < n) itemIndex.assign(n + n / 2, -1);
  std::fill(itemIndex.begin(), itemIndex.begin() + static_cast<std::ptrdiff_t>(n), static_cast<int16_t>(-1));
  keys.Clear();
  keyStep = KeyLevelStep(last - first);
  keyStepReciprocal = 1.0f / static_cast<float>(keyStep);
  weight = 1.0f;
  pathCost = 0.0f;
}

SeamPath* CellCandidates::AddSpan(int lensB, int bandLow, int bandHigh, int mid, SeamPath* nextSpan) {
  // Spans are held by pointer, so the returned address survives growth of the vector and stays
  // valid until the span is destroyed.
  spans.push_back(std::make_unique<SeamPath>(this, lensB, bandLow, bandHigh, first, last, mid, nextSpan));
  UpdateWeight();
  return spans.back().get();
}

void CellCandidates::RemoveSpan(SeamPath* span) {
  auto it = std::find_if(spans.begin(), spans.end(), [span](const auto& s) { return s.get() == span; });
  if (it == spans.end()) return;
  spans.erase(it);
  UpdateWeight();
}

// Cuts chains that run through this cell, unless every span is linked on both sides and together
// they touch at most two cells. Spans leading A to B and A to C touch three, so both are split:
// the original keeps the previous side, a copy the next side, and two spans become four.
void CellCandidates::SplitThroughSpans() {
  if (spans.empty()) return;
  bool open = false;
  std::vector<const CellCandidates*> cells;
  for (const auto& span : spans) {
    if (!span->previous || !span->next) {
      open = true;
      break;
    }
    for (const SeamPath* link : {span->previous, span->next})
      if (std::find(cells.begin(), cells.end(), link->record) == cells.end()) cells.push_back(link->record);
  }
  if (!open && cells.size() <= 2) return;
  // The count is fixed beforehand so that the appended copies are not visited.
  const size_t before = spans.size();
  for (size_t i = 0; i < before; ++i) {
    SeamPath* span = spans[i].get();
    if (!span->previous || !span->next) continue;
    auto copy = std::make_unique<SeamPath>(*span);
    span->next = nullptr;
    copy->previous = nullptr;
    // The next span links back to the copy that now leads to it, so that
    // the chain stays consistent whichever cell is freed first.
    copy->next->previous = copy.get();
    spans.push_back(std::move(copy));
    UpdateWeight();
  }
}

void CellCandidates::ClearSpans() {
  spans.clear();
}

void CellCandidates::Free() {
  spans.clear();
  spans.shrink_to_fit();
  itemIndex.clear();
  itemIndex.shrink_to_fit();
  items.clear();
  items.shrink_to_fit();
}

void CellCandidates::AddItem(int lensKey) {
  for (const Item& item : items)
    if (item.lens == lensKey) return;
  items.push_back(Item{static_cast<int16_t>(lensKey), {0, 0, 0, 0}});
}

// Items 4 and 9, added in that order, give itemIndex[4] = 0 and itemIndex[9] = 1. Keys outside the
// index are left out, and SetItemValue ignores them.
void CellCandidates::IndexItems() {
  for (size_t i = 0; i < items.size(); ++i) {
    const int key = items[i].lens;
    if (key >= 0 && static_cast<size_t>(key) < itemIndex.size()) itemIndex[static_cast<size_t>(key)] = static_cast<int16_t>(i);
  }
}

void CellCandidates::SetItemValue(int lensKey, int slot, float value) {
  if (lensKey < 0 || static_cast<size_t>(lensKey) >= itemIndex.size() || slot < 0 || slot > 3) return;
  const int i = itemIndex[static_cast<size_t>(lensKey)];
  if (i >= 0 && static_cast<size_t>(i) < items.size()) items[static_cast<size_t>(i)].value[slot] = value;
}

// Intersects the proposed bands. Disjoint bands give low above high: 3 .. 8 and 10 .. 15 yield low
// 10 and high 8.
void CellCandidates::ProposedBounds(int* low, int* high) const {
  *low = 0;
  *high = 32767;
  for (const auto& span : spans) {
    *high = std::min(*high, int{span->proposedHigh});
    *low = std::max(*low, int{span->proposedLow});
  }
}

float CellCandidates::MeanMiddle() const {
  float sum = 0.0f;
  for (const auto& span : spans) sum += static_cast<float>(span->middle);
  // The small term makes a record without spans return 0 instead of dividing zero by zero.
  return sum / (static_cast<float>(spans.size()) + 1e-7f);
}
