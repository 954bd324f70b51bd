// The HdrMergeParams record: what the preview merge of one exposure pair of
// one lens leaves for the full-resolution merge to replay. The preview merger
// writes it (the aligner's part, then the fuser's tables) and the
// full-resolution engine stores it byte for byte; both read the layout here.
//
//   offset   bytes    content
//   0        320      alignment block 1: 40 doubles (left vertical shift + 12 per band)
//   320      320      alignment block 2: 40 doubles (right vertical shift + 12)
//   640      320      alignment block 3: 40 doubles (horizontal shift + 12)
//   960      560      node grid: 7 x 5 (dx, dy) doubles, row by row
//   1520     196,608  six tone tables T0, T1, T2, I0, I1, I2 of 16384 u16
//   198,128  127,720  one byte per merge cell (412 x 310)
//   325,848  48,672   offset grid: three planes of 39 x 52 doubles
#pragma once

namespace hdr_merge_params {

// Frame the record is measured on: the preview, margins included.
constexpr int kPreviewWidth = 1632;
constexpr int kPreviewHeight = 1224;

constexpr int kBands = 40;
constexpr int kBlockBytes = kBands * 8;
constexpr int kNodeColumns = 7;
constexpr int kNodeRows = 5;
constexpr int kNodeValues = 2 * kNodeColumns * kNodeRows;  // 70 doubles
constexpr int kAlignmentBytes = 3 * kBlockBytes + kNodeValues * 8;  // 1520

constexpr int kToneTables = 6;
constexpr int kToneTableEntries = 16384;  // index = value + 1024
constexpr int kToneTableBytes = kToneTableEntries * 2;

// The merge cell grid: 4 x 4 preview pixels a cell, two rings outside.
constexpr int kCellsX = kPreviewWidth / 4 + 4;   // 412
constexpr int kCellsY = kPreviewHeight / 4 + 4;  // 310
constexpr int kCells = kCellsX * kCellsY;        // 127,720

// The offset grid: a node every 32 preview pixels.
constexpr int kGridCols = kPreviewWidth / 32 + 1;   // 52
constexpr int kGridRows = kPreviewHeight / 32 + 1;  // 39
constexpr int kGridPlane = kGridCols * kGridRows;   // 2028

constexpr int kBlock1Offset = 0;
constexpr int kNodeOffset = 3 * kBlockBytes;
constexpr int kToneOffset = kAlignmentBytes;
constexpr int kCellOffset = kToneOffset + kToneTables * kToneTableBytes;  // 198,128
constexpr int kGridOffset = kCellOffset + kCells;                         // 325,848
constexpr int kRecordSize = kGridOffset + 3 * kGridPlane * 8;             // 374,520

// The fuser's part: everything behind the alignment.
constexpr int kFusionBytes = kRecordSize - kAlignmentBytes;  // 373,000

static_assert(kRecordSize == 374520, "HdrMergeParams record size");

}  // namespace hdr_merge_params
