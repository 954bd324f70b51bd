// DNG files of linear 16-bit RGB samples: the Pro full-size panorama and
// the per-lens frames. A file holds a reduced-size 8-bit RGB preview as its
// main directory, the linear-raw picture as its one sub-directory, and EXIF
// (and optionally GPS) directories that the main directory points to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "stitch/core/OriRecords.h"

// The preview tone table: 16,384 entries of a rising curve from 0 to 0.9969
// of 16,384, indexed by a 14-bit linear value.
const uint16_t* DngToneTable();

// One preview pixel from three 14-bit linear means s (red, green, blue):
// the Q8 colour matrix m (rows give blue, green, red; columns take red,
// green, blue) and the tone table give bytes red, green, blue.
void DngPreviewPixel(const int s[3], const int m[3][3], uint8_t out[3]);

struct DngContent {
  int width = 0, height = 0;  // the linear-raw picture
  int previewWidth = 0, previewHeight = 0;
  float asShotNeutral[3] = {1, 1, 1};
  // Shoot time, exposure records, ISO mode, exposure bias and position.
  const TagRawImageInfo* header = nullptr;
  int exposureRecord = 5;  // 0..5: the record the EXIF directory describes
  // XMLPacket of the main directory; none when null.
  const uint8_t* xmp = nullptr;
  uint32_t xmpSize = 0;
  bool gps = false;  // a GPS directory
  // Fills preview row y: 3 x previewWidth bytes, red, green, blue.
  std::function<void(int y, uint8_t* row)> previewRow;
  // The samples of picture row y, top row first: 3 x width, red, green,
  // blue. The writer raises each sample by 1 (at most 65,535) in place
  // before it writes the row.
  std::function<uint16_t*(int y)> pictureRow;
};

// Writes the file under a temporary name and renames it onto path once it
// is complete; false (and no file at path changed) when it cannot be
// created or written.
bool WriteDngFile(const std::string& path, const DngContent& content);
