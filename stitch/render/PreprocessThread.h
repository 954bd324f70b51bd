// The full-resolution thread of a job: waits for the driver's go mark (all
// previews taken), then works through the lenses in the job's processing
// order, appends each lens's merged full-resolution image to the store's
// temporary file and marks the position ready for the renderer. It owns the
// job's FullResMergeEngine and frees it when it ends.
//
// The full-resolution decode and merge are not built yet: each position is
// marked ready without an image.
#pragma once

#include <memory>
#include <vector>

#include "stitch/core/SimpleThreadEx.h"
#include "stitch/core/SpotEntry.h"

class FullResMergeEngine;
class RawFileReader;

class PreprocessThread : public SimpleThreadEx {
public:
  static constexpr int kMaxLenses = 32;

  // spots: the driver's spot list (may be empty), not owned; it outlives the
  // thread.
  PreprocessThread(std::unique_ptr<FullResMergeEngine> engine, RawFileReader* reader,
                   const std::vector<SpotEntry>* spots, int lensCount, int tablesLensCount);
  // Raises the stop flag and joins.
  ~PreprocessThread() override;

  // 0, or -100 when stopped before the go mark. A failure on a lens marks
  // its position failed (kFullResFailed) and ends the run.
  int Run() override;

  int mergeMode = 1;
  int exposureIndex = 10;
  int bandingLevels[kMaxLenses];

private:
  std::unique_ptr<FullResMergeEngine> engine_;
  RawFileReader* reader_;
  const std::vector<SpotEntry>* spots_;
  int lensCount_;
  int tablesLensCount_;
};
