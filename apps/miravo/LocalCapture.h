// Reading a local .ori capture by the fixed positions of its container: the
// shot header at byte 8 and the thumbnail behind the JPEG data. Every
// position is computed in 64 bits and every length is checked against the
// file's size before anything is allocated for it.
#pragma once

#include <string>

#include "stitch/core/OriRecords.h"

enum class LocalCaptureResult {
  kOk,
  kNotFound,  // the file cannot be opened
  kSizeError  // a seek or read failed, or a length points past the end of the file
};

// The 256-byte shot header of the capture file.
LocalCaptureResult ReadLocalShotHeader(const std::string& path, TagRawImageInfo* header);

// The thumbnail JPEG of the capture file. The chunk behind the vignetting
// records is at 78,076 for the 25-lens kinds (deviceId below 10) and at
// 9,612 for the 3-lens kinds; an optional range chunk (0xFFD1, 270 bytes)
// and an optional logo chunk (0xFFD5) may stand before the JPEG index.
LocalCaptureResult ReadLocalThumbnail(const std::string& path, std::string* thumbnail);
