// The bracket flows of the full-resolution merge: one call per exposure of a
// lens, in the order the decode thread hands them (2, 1, 0 or 5 .. 0).
#include <algorithm>

#include "stitch/core/LensModel.h"
#include "stitch/render/FullResMergeEngine.h"
#include "stitch/engine/StitchTables.h"

namespace {

// Room the mask passes' lists get before every replacing warp (131,072
// bytes of pixel references).
constexpr size_t kListRoom = 131072 / sizeof(uint32_t);

}  // namespace

// Records the lens before checking it, so a failed start stays latched in lensFailed_ and the
// lens's later calls are turned away until another start resets the flag. A failed start returns
// before the accumulators are cleared.
bool FullResMergeEngine::StartLens(const unsigned char* frame, int lens, int pairs) {
  lens_ = lens;
  lensFailed_ = !frame || lens < 0 || lens >= kSlotLenses;
  // Every pair needs its record: with pairs = 2 and lens = 7, slots 7 and 39 are checked.
  for (int q = 0; q < pairs && !lensFailed_; ++q)
    if (!hasRecord_[Slot(q, lens)]) lensFailed_ = true;
  if (lensFailed_) return false;
  subMode_ = LensModel::Instance()->stitchSubMode;
  // The three channel planes lie back to back, so one fill from channel 0 clears them all.
  std::fill(Accumulator(0), Accumulator(0) + static_cast<size_t>(3) * kPixels, uint16_t(0));
  BuildShiftGrid(lens);
  FullResLookupTables::LensToneTables tone{};
  for (int q = 0; q < pairs; ++q)
    for (int t = 0; t < kToneTables; ++t) tone[q][t] = ToneTable(t, Slot(q, lens));
  const uint16_t* toneEncode = StitchTables::Instance()->toneEncode;
  if (pairs == 2) {
    luts_.Build3(colour, mergeMode, tone, toneEncode);
    // These limits hold for the whole lens; the six-exposure flow sets its own before each
    // replacing exposure.
    luts_.Limits3(colour, limits);
  } else {
    luts_.Build6(colour, mergeMode, tone, toneEncode);
  }
  return true;
}

// The limits must be set before this runs, because MarkSaturated compares the accumulators with
// them.
void FullResMergeEngine::PrepareReplacing() {
  if (ReplacingByRegions())
    MarkSaturated();
  else
    std::fill(mask_.get(), mask_.get() + kPixels, uint8_t(0));
  if (!pixelListA_.Reset(kListRoom) || !pixelListB_.Reset(kListRoom)) lensFailed_ = true;
}

// CleanMask reads bit 0x02 as a refused pixel, but in region mode that bit marks the rim, so it
// must not run there.
void FullResMergeEngine::FinishReplacing() {
  if (!lensFailed_ && !ReplacingByRegions()) CleanMask();
}

int FullResMergeEngine::AddReference3(const unsigned char* frame, int lens) {
  if (!StartLens(frame, lens, 2)) return kLensFailed;
  WarpAccumulate3(frame, lens, 2);
  return lensFailed_ ? kLensFailed : kMerged;
}

int FullResMergeEngine::AddSecond3(const unsigned char* frame, int lens) {
  if (lensFailed_ || lens != lens_ || !frame) return kLensFailed;
  WarpAccumulate3(frame, lens, 1);
  return lensFailed_ ? kLensFailed : kMerged;
}

int FullResMergeEngine::AddLast3(const unsigned char* frame, int lens) {
  if (lensFailed_ || lens != lens_ || !frame) return kLensFailed;
  PrepareReplacing();
  if (!lensFailed_) WarpAccumulate3(frame, lens, 0);
  FinishReplacing();
  // Tested after the clean-up because CleanMask can also fail when a list cannot grow; no image is
  // written then.
  if (lensFailed_) return kLensFailed;
  FinishLens(lens);
  return kMerged;
}

int FullResMergeEngine::AddExposure6(const unsigned char* frame, int lens, int exposure) {
  if (exposure < 0 || exposure > 5) return kLensFailed;
  if (exposure == 5) {
    if (!StartLens(frame, lens, kPairs)) return kLensFailed;
  } else if (lensFailed_ || lens != lens_ || !frame) {
    return kLensFailed;
  }
  // Exposures 5, 4 and 3 skip the mask work; 2, 1 and 0 each rebuild the mask against their own
  // limits.
  if (exposure <= 2) {
    luts_.Limits6(colour, exposure, limits);
    PrepareReplacing();
  }
  if (!lensFailed_) WarpAccumulate6(frame, lens, exposure);
  if (exposure <= 2) FinishReplacing();
  if (lensFailed_) return kLensFailed;
  if (exposure == 0) FinishLens(lens);
  return kMerged;
}

void FullResMergeEngine::LimitWorkLists(size_t entries) {
  pixelListA_.SetCap(entries);
  pixelListB_.SetCap(entries);
  savedPixels_.SetCap(entries);
}
