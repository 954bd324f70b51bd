// Turns the decoded preview frames of one lens (an exposure bracket, or one
// selected exposure) into the lens's PreviewImage: three 8-bit planes (blue,
// green, red) of 1632 x 1224, rows bottom-up, corrected for the lens's colour
// shading and tone-mapped with the job's output tone table. Each preview
// worker owns one merger for its whole run and feeds it lens after lens; the
// merger keeps the running sum of the median green levels it wrote.
//
// Frames are the decoder's interleaved output: 3 bytes a pixel (blue, green,
// red), rows bottom-up. Inside the merger exposures live as three 16-bit code
// planes on a common brightness scale.
#pragma once

#include <cstdint>
#include <memory>

#include "stitch/core/ColorProcessParams.h"
#include "stitch/render/ExposureAligner.h"
#include "stitch/render/HdrFusion.h"
#include "stitch/render/HdrMergeParams.h"
#include "stitch/render/PreviewColourRows.h"
#include "stitch/render/RowLoops.h"

class PreviewHdrMerger {
public:
  static constexpr int kWidth = 1632;
  static constexpr int kHeight = 1224;
  static constexpr int kPixels = kWidth * kHeight;  // 1,997,568
  static constexpr int kQuarterWidth = kWidth / 4;  // 408
  static constexpr int kQuarterHeight = kHeight / 4;  // 306
  static constexpr int kImageSize = 3 * kPixels;  // one PreviewImage

  // HdrMergeParams record of one exposure pair (layout in HdrMergeParams.h):
  // the aligner's part, then the fuser's tables.
  static constexpr int kAlignmentBytes = hdr_merge_params::kAlignmentBytes;
  static constexpr int kFusionExportBytes = hdr_merge_params::kFusionBytes;
  static_assert(kWidth == hdr_merge_params::kPreviewWidth && kHeight == hdr_merge_params::kPreviewHeight,
                "the record is measured on the preview frame");

  PreviewHdrMerger();
  ~PreviewHdrMerger();
  PreviewHdrMerger(const PreviewHdrMerger&) = delete;
  PreviewHdrMerger& operator=(const PreviewHdrMerger&) = delete;

  void SetMergeThreshold(int threshold) { params_.mergeThreshold = threshold; }
  // Where the row loops run (not owned); null: on the calling thread.
  void SetRowLoops(RowLoops* loops) {
    loops_ = loops;
    aligner_.SetRowLoops(loops);
    fuser_.SetRowLoops(loops);
  }

  // Takes the reference exposure of a lens (factor 4 codes).
  void AddReference(const uint8_t* bgr, int lens);
  // Brighter and darker exposures of a bracket (kinds as in
  // ExposureFactors.h): each is registered against the reference exposure
  // and fused into the merged planes. An allocation failure inside the
  // fusion throws std::bad_alloc.
  void AddExposureAbove(const uint8_t* bgr, int lens, int kind, int mergeMode);
  void AddExposureBelow(const uint8_t* bgr, int lens, int kind, int mergeMode);

  // Bytes of one HdrMergeParams record (374,520).
  static int MergeParamsSize() { return kAlignmentBytes + kFusionExportBytes; }
  // The record of the exposure added last: the aligner's part, then the
  // fuser's tables.
  void ExportMergeParams(uint8_t* destination) const;

  // The merged planes (after the last exposure) as the lens's PreviewImage.
  void WriteMerged(uint8_t* image, int mergeMode, int lens);
  // One decoded exposure, without merging, as the lens's PreviewImage.
  void WriteSingle(uint8_t* image, const uint8_t* bgr, int lens);

  // Frees the work buffers, the fuser's grid and the aligner's buffers and
  // zeroes the median total.
  void Release();
  int MedianTotal() const { return medianTotal_; }

  // Planes of the last reference (tests and the bracket merge).
  const uint16_t* ReferencePlane(int channel) const { return referencePlanes_.get() + channel * kPixels; }
  const uint16_t* ReferenceGreenCoded() const { return referenceGreenCoded_.get(); }
  const uint16_t* ReferenceGreenLinear() const { return referenceGreenLinear_.get(); }
  const uint16_t* ReferenceQuarter() const { return referenceQuarter_.get(); }
  const ExposureAligner& Aligner() const { return aligner_; }
  const HdrFusion& Fuser() const { return fuser_; }

  // Quarter image of a kWidth x kHeight plane: each 4 x 4 block averaged row
  // by row, (sum of ((row sum + 2) >> 2) + 2) >> 2.
  static void QuarterImage(const uint16_t* plane, uint16_t* quarter);

private:
  // Row blocks of the loops shared out: 36 blocks of picture rows, 18 of
  // quarter rows.
  static constexpr int kRowsPerBlock = 34;
  static constexpr int kRowBlocks = (kHeight + kRowsPerBlock - 1) / kRowsPerBlock;
  static constexpr int kQuarterRowsPerBlock = 17;
  static void QuarterRows(const uint16_t* plane, uint16_t* quarter, int begin, int end);
  void Quarter(const uint16_t* plane, uint16_t* quarter) const;

  // The output stage of both writers, row by row: the row's values through
  // the guarded table Y (linearRow(row, linear), by plane), the lens shading
  // and the output tone table; adds the green median.
  template <typename LinearRow>
  void WriteOutput(uint8_t* image, int lens, const int32_t* yTable, LinearRow linearRow);

  // The colour path of a frame through a code table into three planes.
  void CodePlanes(const uint8_t* bgr, const int32_t* table, uint16_t* planes) const;
  void AlignExposure(int lens, const uint16_t* referenceGreen);

  ColorProcessParams params_;
  RowLoops* loops_ = nullptr;
  ExposureAligner aligner_;
  HdrFusion fuser_;
  int medianTotal_ = 0;
  std::unique_ptr<uint16_t[]> workPlanes_;
  std::unique_ptr<uint16_t[]> referencePlanes_;
  std::unique_ptr<uint16_t[]> exposurePlanes_;
  std::unique_ptr<uint16_t[]> exposureGreen_;
  std::unique_ptr<uint16_t[]> referenceGreenCoded_;
  std::unique_ptr<uint16_t[]> referenceGreenLinear_;
  std::unique_ptr<uint16_t[]> exposureQuarter_;
  std::unique_ptr<uint16_t[]> referenceQuarter_;
  std::unique_ptr<uint8_t[]> alignerWork_;
};
