// Records and counts of a parsed capture container, shared by both forms of
// the capture reader, with the rules every record must pass.
#pragma once

#include <cstdint>

#include "stitch/core/OriRecords.h"

struct OriCaptureInfo {
  static constexpr int kMaxRecords = 36;                  // lens records of the 3-lens kinds
  static constexpr int kMaxIndexEntries = 2 * 36 * 6;     // kinds x positions x exposures
  static constexpr int kMaxFrameSize = kOriFullWidth * kOriFullHeight * 3;  // 23,970,816
  static constexpr int kLidarHeaderValues = 7;

  TagRawImageInfo rawImageInfo;
  TagCameraConfInfo confInfos[kMaxRecords];
  TagCameraVignetInfo vignetInfos[kMaxRecords];
  TagPanoRangeInfo panoRange;
  TagJpgDataIndexInfo jpgIndex[kMaxIndexEntries];
  double lidarHeader[kLidarHeaderValues];
  int lensCount;
  int imageCount;
  int positionCount;
  int dataOffset;
  int dataSize;
  int largestFrameSize;
  int logoOffset, logoSize;
  int lidarOffset, lidarSize;
  int thumbOffset, thumbSize;  // recorded by the file-only reader

  // Every record and count zero.
  void ClearRecords();
  // The values every parse starts from: counts, offsets and sizes 0, the
  // default panorama range and LiDAR header.
  void ResetForParse();

  // Exposures per lens: 6 when hdrMode is above 3, else 3.
  int ExposureCount() const;
  // Index entry of a frame, or -1 when a selector is out of range.
  int FrameEntry(int imgType, int camIdx, int hdrIdx) const;

  // Date and time of the shot header in range.
  bool CheckRawImageInfo() const;
  // lensCount calibration records with their positions and angles in range.
  bool CheckCameraConfInfos() const;
  // lensCount vignetting records with curve lengths and values in range.
  bool CheckCameraVignetInfos() const;
  // A panorama range record of kind 7 spanning 0..pi in both blocks.
  bool CheckPanoRangeInfo() const;
  // The index in kind, position, exposure order with every frame inside the
  // data: the total T of all frame sizes, or -1. Sizes and offsets are summed
  // in 64 bits; a total beyond 2^31 - 1 is refused. Sets largestFrameSize.
  int CheckJpgDataIndexInfos();
};
