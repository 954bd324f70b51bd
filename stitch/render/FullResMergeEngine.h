// The full-resolution merge engine of one job. The preview pool hands it the
// alignment and fusion parameters of every exposure pair; the
// full-resolution thread replays them on the full-size frames.
//
// The merge itself is not built yet: the engine keeps its settings and
// ignores the parameter records.
#pragma once

class FullResMergeEngine {
public:
  explicit FullResMergeEngine(int unused);
  ~FullResMergeEngine();
  FullResMergeEngine(const FullResMergeEngine&) = delete;
  FullResMergeEngine& operator=(const FullResMergeEngine&) = delete;

  void SetMergeThreshold(int threshold) { mergeThreshold = threshold; }
  // Copies one record (PreviewHdrMerger::MergeParamsSize bytes) of exposure
  // pair `pair` of lens `lens`. Empty step for now.
  void StoreMergeParams(const unsigned char* record, int pair, int lens);

  int mergeThreshold = 900;
  int mergeMode = 1;
};
