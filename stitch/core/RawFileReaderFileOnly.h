// The capture reader of the lens-calibration tool: file mode only, no locks.
// It walks every chunk to the end of the file and also records the thumbnail
// and the LiDAR data; every payload is read from the file on request.
#pragma once

#include <cstdint>
#include <string>

#include "stitch/core/OriCaptureInfo.h"

class RawFileReaderFileOnly : public OriCaptureInfo {
public:
  RawFileReaderFileOnly();
  explicit RawFileReaderFileOnly(const char* path);

  void SetPath(const char* path);
  // 0, or -1 file not opened, -2 size out of range, -3 magic, -4 bad chunk,
  // -5 required chunk missing.
  int ReadRawFile();

  int GetJpgFileSize(int imgType, int camIdx, int hdrIdx) const;
  bool GetJpgFile(unsigned char* buffer, int imgType, int camIdx, int hdrIdx) const;
  // Copy the thumbnail (thumbSize), logo (logoSize) or LiDAR data (lidarSize)
  // into the caller's buffer.
  bool GetThumbFile(unsigned char* buffer) const;
  bool GetLogoFile(unsigned char* buffer) const;
  bool GetLidarFile(unsigned char* buffer) const;

  bool IsParsed() const { return parsed_; }
  const std::string& Path() const { return path_; }

private:
  // Reads size bytes at offset of the file; false when offset or size is 0.
  bool ReadPayload(unsigned char* buffer, int64_t offset, int size) const;

  bool parsed_ = false;
  std::string path_;
};
