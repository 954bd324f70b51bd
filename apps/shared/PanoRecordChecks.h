// The checks every desktop reader of a tiled panorama applies to the
// container's records: the capture header's date, the file info with the
// level geometry it implies, and the order and bounds of the two tile
// indexes. Shared by the full reader and the utilities' reader.
#pragma once

#include <cstdint>

#include "stitch/core/OriRecords.h"
#include "stitch/output/PanoFileRecords.h"

constexpr uint16_t kPanoMagic = 0x73C0;
constexpr uint16_t kPanoTagRawHeader = 0xFFD0;
constexpr uint16_t kPanoTagFileInfo = 0xFFD1;
constexpr uint16_t kPanoTagIndex = 0xFFD2;
constexpr uint16_t kPanoTagTileData = 0xFFD3;
constexpr uint16_t kPanoTagReserved = 0xFFD4;
constexpr uint16_t kPanoTagCloudIndex = 0xFFD5;
constexpr uint16_t kPanoTagCloudData = 0xFFD6;
constexpr uint16_t kPanoTagPlan = 0xFFD7;
constexpr uint16_t kPanoTagModel = 0xFFD8;

constexpr int kPanoCloudColumns = 32;
constexpr int kPanoCloudRows = 16;
constexpr int kPanoCloudRecords = kPanoCloudColumns * kPanoCloudRows;
constexpr int kPanoCloudLevel = 10;
constexpr int kPanoTileSide = 256;

// What the file info says about the tile index: how many records it has and
// where each level's records start.
struct PanoLevelTable {
  int32_t mosaicCount = 0;
  int32_t levelStart[kPanoMaxLevels] = {};
};

// Year 1970..2100, month 1..12, day 1..31 (31 February passes), hour 0..23,
// minute and second 0..59, milliseconds 0..999, each compared unsigned.
bool CheckPanoShootTime(const TagRawImageInfo& header);

// The file info's fixed values, name, identifier, extents, pixel scale,
// flag, quality and the width, height, columns and rows of every level.
// Fills the identifier's value and the level table; on a level mismatch the
// table keeps the records counted so far.
bool CheckPanoFileInfo(const TagPanoramaFileInfo& info, uint64_t* panoId, PanoLevelTable* table);

// The tile index against the file info: level by level, row by row, column
// fastest, offsets and sizes within the limits. The data extent (largest
// offset + size), -1 for a record out of order or out of range, 0 when the
// top level is negative. Reads at most count records.
int32_t CheckPanoTileIndex(const TagPanoramaFileInfo& info, const TagMosaicIndexInfo* records, int count);

// The 512 point-cloud records: level 10, row-major 16 rows of 32 columns.
// The data extent, or -1.
int32_t CheckPanoCloudIndex(const TagMosaicIndexInfo* records);

// Tile columns and rows of a level as the file info stores them (0 outside
// the levels).
int32_t PanoLevelColumns(const TagPanoramaFileInfo& info, int level);
int32_t PanoLevelRows(const TagPanoramaFileInfo& info, int level);

// Fills table[levelStart[level] + row x columns + column] = k for the
// records of a checked index.
void BuildPanoMosaicTable(const TagPanoramaFileInfo& info, const PanoLevelTable& levels,
                          const TagMosaicIndexInfo* records, int count, int32_t* table);
