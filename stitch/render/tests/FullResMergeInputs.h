// Inputs for tests of the full-resolution merge: HdrMergeParams records with
// no shift (band values 12, zero grids), identity tone tables and every cell
// byte the same, and plain decoded frames.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "stitch/render/HdrMergeParams.h"

namespace testrecords {

// Block 3 (horizontal shift) at 12 + shiftX preview pixels.
inline std::vector<unsigned char> NeutralRecord(unsigned char cellByte, double shiftX = 0) {
  namespace layout = hdr_merge_params;
  std::vector<unsigned char> record(layout::kRecordSize, 0);
  std::vector<double> blocks(3 * layout::kBands, 12.0);
  for (int i = 2 * layout::kBands; i < 3 * layout::kBands; ++i) blocks[i] += shiftX;
  std::memcpy(record.data(), blocks.data(), blocks.size() * sizeof(double));
  std::vector<unsigned short> table(layout::kToneTableEntries, 0);
  for (int i = 1024; i < layout::kToneTableEntries; ++i) table[i] = static_cast<unsigned short>(i - 1024);
  for (int t = 0; t < layout::kToneTables; ++t)
    std::memcpy(record.data() + layout::kToneOffset + t * layout::kToneTableBytes, table.data(),
                layout::kToneTableBytes);
  std::memset(record.data() + layout::kCellOffset, cellByte, layout::kCells);
  return record;
}

// A decoded full-size frame (Y, then U and V at half size, top-down) of one
// grey level with neutral chroma.
inline std::vector<unsigned char> GreyFrame(unsigned char level, int width = 3264, int height = 2448) {
  const size_t pixels = static_cast<size_t>(width) * height;
  std::vector<unsigned char> frame(pixels + pixels / 2, 128);
  std::fill(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(pixels), level);
  return frame;
}

}  // namespace testrecords
