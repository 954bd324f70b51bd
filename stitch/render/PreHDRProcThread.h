// One worker of the preview decode pool. Takes lenses from the pool until
// the stack is empty, a lens fails or the stop flag is set; each lens's
// preview frames are read, decoded (bottom-up BGR), tested for flicker
// banding and merged, or the one selected exposure is written alone. The
// row loops of a lens, and the decode of a bracket's next exposure while
// one merges, are shared with the pool's free threads; a worker without
// lenses lends itself to the others until the last one is done.
#pragma once

#include <memory>
#include <vector>

#include "stitch/core/ColorProcessParams.h"
#include "stitch/core/SimpleThreadEx.h"

class PreHDRProcPool;
class PreviewHdrMerger;
class RawFileReader;
struct TagRawImageInfo;

class PreHDRProcThread : public SimpleThreadEx {
public:
  PreHDRProcThread(PreHDRProcPool* pool, RawFileReader* reader, int mergeThreshold);
  ~PreHDRProcThread() override;

  // The thread body; returns 0. A failure of any kind (a frame that does not
  // read or decode, memory that cannot be had) marks the lens in hand as
  // failed and ends the run; nothing is thrown out of it.
  int Run() override;

  // The banding test on the luma plane of one decoded preview frame (1632 x
  // 1224 bytes).
  bool DetectBanding(const unsigned char* luma) const;

  int singleExposureIndex = 10;
  int mergeMode = 1;
  int medianTotal = 0;

  int BandingLimit() const { return bandingLimit_; }
  double FlickerPeriod() const { return flickerPeriod_; }

  // Banding limit and flicker period for a capture header: the highest
  // exposure to test (-1 none) and the flicker period in sensor lines (-1.0
  // when no test is made).
  static void FlickerSettings(const TagRawImageInfo& header, int* bandingLimit, double* flickerPeriod);

private:
  // Marks the lens's preview failed and ends every wait on the reader.
  void FailLens(int lens);
  // Per-run buffers: the largest JPEG of the capture, the decoded frame's
  // YUV planes and its BGR pixels.
  struct Buffers {
    std::vector<unsigned char> jpeg, yuv, bgr;
  };
  // Reads and decodes exposure m of a lens into the buffers; false when the
  // frame does not read or decode.
  bool DecodeFrame(Buffers& buffers, int lens, int exposure) const;
  // Takes lenses until done or failed; `lens` names the lens in hand.
  void RunLenses(int& lens);
  void RunBracket(PreviewHdrMerger& merger, Buffers (&buffers)[2], int& lens);
  // Step `step` of a bracket, exposure m, from its decoded frame.
  void MergeStep(PreviewHdrMerger& merger, const Buffers& frame, int lens, int step, int m, int steps,
                 std::vector<unsigned char>& record);
  void RunSingle(PreviewHdrMerger& merger, Buffers& buffers, int& lens);

  PreHDRProcPool* pool_;
  RawFileReader* reader_;
  ColorProcessParams colourParams_;
  int mergeThreshold_;
  int bandingLimit_ = -1;
  double flickerPeriod_ = -1.0;
};
