// The full-resolution thread of a job. It waits for the driver's go mark (all
// previews taken), then takes the lenses in the job's processing order:
// reads and decodes their full-size JPEGs (the selected exposure, or the
// brackets from the brightest down, skipping those at or below the lens's
// banding level but never the first), clears and refills the marked bright
// spots, hands the frames to the FullResMergeEngine, appends each
// finished FullResLensImage to the store's temporary file (image t at byte
// t x kImageSize) and then sets ready byte t, on which the renderer waits.
//
// A position whose image cannot be made (a JPEG that cannot be read or
// decoded, a lens the engine cannot merge, a short append, an exception or
// allocation failure) gets the failure mark instead, and so does every later
// position when the thread itself fails; nothing crosses the thread boundary. The thread owns the
// job's engine from the start of Run and frees it when it ends.
#pragma once

#include <memory>
#include <vector>

#include "stitch/core/SimpleThreadEx.h"
#include "stitch/core/SpotEntry.h"

class FullResMergeEngine;
class LensImageStore;
class RawFileReader;

class PreprocessThread : public SimpleThreadEx {
public:
  static constexpr int kMaxLenses = 32;
  static constexpr int kStopped = -100;

  // goCount: the job's lens count n (the go mark is 2n + 1); lensCount: the
  // positions to process (the colour tables' lens count). spots: the
  // driver's spot list (may be null or empty), not owned; it outlives the
  // thread.
  PreprocessThread(std::unique_ptr<FullResMergeEngine> engine, RawFileReader* reader,
                   const std::vector<SpotEntry>* spots, int goCount, int lensCount);
  // Raises the stop flag and joins.
  ~PreprocessThread() override;

  // 0 after the lens loop (also when stopped inside it), -100 when stopped
  // before the go mark.
  int Run() override;

  // Clears and refills the spots `entries` (indices into spots) in a decoded
  // width x height 4:2:0 frame (top-down).
  void PatchSpots(unsigned char* frame, const std::vector<int>& entries, int width, int height) const;

  int mergeMode = 1;
  int exposureIndex = 10;
  // Highest exposure index showing flicker banding, per lens; -1 for none.
  int bandingLevels[kMaxLenses];

private:
  void RunLenses(LensImageStore& store, std::vector<unsigned char>& jpeg, int width, int height, int& position);
  // Marks the positions from `position` on failed and ends the reader's waits.
  void FailRemaining(LensImageStore& store, int& position);
  // Reads and decodes exposure e of a lens into the frame and patches its
  // spots; false when the JPEG cannot be read or decoded.
  bool DecodeExposure(int lens, int e, std::vector<unsigned char>& jpeg, unsigned char* frame, int width,
                      int height) const;
  void IndexSpots(int exposures);
  // Hands the lens's bracket to the engine; false when an exposure cannot
  // be read or the engine cannot merge the lens.
  bool MergeBracket(int lens, std::vector<unsigned char>& jpeg, unsigned char* frame, int width, int height);

  std::unique_ptr<FullResMergeEngine> engine_;
  RawFileReader* reader_;
  const std::vector<SpotEntry>* spots_;
  int goCount_;
  int lensCount_;
  // Spot entries per (lens, exposure): spotIndex_[lens * 6 + exposure].
  std::vector<std::vector<int>> spotIndex_;
};
