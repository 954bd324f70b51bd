#include "apps/shared/PanoRecordChecks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "stitch/core/Base26.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTurn = 6.28318530717959;

bool Within(double value, double target, double tolerance) { return std::fabs(value - target) <= tolerance; }

bool InRange(int32_t value, uint32_t low, uint32_t high) {
  const uint32_t v = static_cast<uint32_t>(value);
  return v >= low && v <= high;
}

int64_t Extent(const TagMosaicIndexInfo& record) {
  return static_cast<int64_t>(record.offset) + static_cast<int64_t>(record.size);
}

bool RecordInLimits(const TagMosaicIndexInfo& record) {
  return record.offset <= kPanoTileMaxOffset && record.size <= kPanoTileMaxBytes;
}

bool RecordAt(const TagMosaicIndexInfo& record, int level, int column, int row) {
  return static_cast<int16_t>(record.zoom_level) == level && static_cast<int16_t>(record.column) == column &&
         static_cast<int16_t>(record.row) == row;
}

}  // namespace

bool CheckPanoShootTime(const TagRawImageInfo& h) {
  return InRange(h.shootDateYear, 1970, 2100) && InRange(h.shootDateMon, 1, 12) && InRange(h.shootDateDay, 1, 31) &&
         InRange(h.shootTimeHour, 0, 23) && InRange(h.shootTimeMin, 0, 59) && InRange(h.shootTimeSec, 0, 59) &&
         InRange(h.shootTimeMS, 0, 999);
}

bool CheckPanoFileInfo(const TagPanoramaFileInfo& info, uint64_t* panoId, PanoLevelTable* table) {
  if (info.info_version != 1 || info.mosaic_pixel_size != kPanoTileSide) return false;
  const int M = info.max_zoom_level;
  if (M < 10 || M > 12) return false;

  if (info.pano_name[31] != 0 || std::strlen(info.pano_name) < 4) return false;
  if (info.pano_id[14] != 0 || std::strlen(info.pano_id) != 14) return false;
  *panoId = DigiFromBase26(std::string(info.pano_id, 14));

  if (!Within(info.output_min_x, -kPi, 1e-9) || !Within(info.content_min_x, -kPi, 1e-9) ||
      !Within(info.output_max_x, kPi, 1e-9) || !Within(info.content_max_x, kPi, 1e-9))
    return false;
  if (!Within(info.output_min_y, 0.2, 0.3001) || !Within(info.content_min_y, 0.2, 0.3001) ||
      !Within(info.output_max_y, 2.8, 0.3416) || !Within(info.content_max_y, 2.8, 0.3416))
    return false;
  if (info.content_min_y < info.output_min_y - 1e-9 || info.content_max_y > info.output_max_y + 1e-9) return false;

  // Levels lie sqrt(2) apart, so the top level's width is 256 x 2^(M/2)
  // with a real exponent.
  const double T = kPanoTileSide * std::pow(2.0, M / 2.0);
  if (!Within(info.pixel_scale, kTurn / T, 1e-9)) return false;

  if (info.flag != 0 && info.flag != 1) return false;
  if (info.jpeg_quality < 50 || info.jpeg_quality > 100) return false;

  table->mosaicCount = 0;
  table->levelStart[0] = 0;
  const double aspect = (info.output_max_y - info.output_min_y) / (info.output_max_x - info.output_min_x);
  for (int L = 0; L <= M; ++L) {
    const double w = T / std::pow(std::sqrt(2.0), M - L);
    const int32_t width = static_cast<int32_t>(w + 0.5);
    const int32_t height = static_cast<int32_t>(w * aspect + 0.5);
    if (info.level_width[L] != width || info.level_height[L] != height) return false;
    const int64_t baseWidth = static_cast<int64_t>(info.level_width[L % 2]) << (L / 2);
    const int64_t baseHeight = static_cast<int64_t>(info.level_height[L % 2]) << (L / 2);
    const int64_t columns = (std::max<int64_t>(baseWidth, width) + kPanoTileSide - 1) / kPanoTileSide;
    const int64_t rows = (std::max<int64_t>(baseHeight, height) + kPanoTileSide - 1) / kPanoTileSide;
    if (info.level_columns[L] != columns || info.level_rows[L] != rows) return false;
    table->mosaicCount += static_cast<int32_t>(columns * rows);
    if (L + 1 < kPanoMaxLevels) table->levelStart[L + 1] = table->levelStart[L] + static_cast<int32_t>(columns * rows);
  }
  return true;
}

int32_t CheckPanoTileIndex(const TagPanoramaFileInfo& info, const TagMosaicIndexInfo* records, int count) {
  const int M = info.max_zoom_level;
  if (M < 0) return 0;
  if (M >= kPanoMaxLevels) return -1;
  int64_t extent = 0;
  int k = 0;
  for (int L = 0; L <= M; ++L) {
    const int32_t rows = info.level_rows[L], columns = info.level_columns[L];
    for (int32_t r = 0; r < rows; ++r)
      for (int32_t c = 0; c < columns; ++c, ++k) {
        if (k >= count) return -1;
        const TagMosaicIndexInfo& record = records[k];
        if (!RecordAt(record, L, c, r) || !RecordInLimits(record)) return -1;
        extent = std::max(extent, Extent(record));
      }
  }
  return static_cast<int32_t>(extent);
}

int32_t CheckPanoCloudIndex(const TagMosaicIndexInfo* records) {
  int64_t extent = 0;
  for (int r = 0; r < kPanoCloudRows; ++r)
    for (int c = 0; c < kPanoCloudColumns; ++c) {
      const TagMosaicIndexInfo& record = records[r * kPanoCloudColumns + c];
      if (!RecordAt(record, kPanoCloudLevel, c, r) || !RecordInLimits(record)) return -1;
      extent = std::max(extent, Extent(record));
    }
  return static_cast<int32_t>(extent);
}

int32_t PanoLevelColumns(const TagPanoramaFileInfo& info, int level) {
  return level >= 0 && level < kPanoMaxLevels ? info.level_columns[level] : 0;
}

int32_t PanoLevelRows(const TagPanoramaFileInfo& info, int level) {
  return level >= 0 && level < kPanoMaxLevels ? info.level_rows[level] : 0;
}

void BuildPanoMosaicTable(const TagPanoramaFileInfo& info, const PanoLevelTable& levels,
                          const TagMosaicIndexInfo* records, int count, int32_t* table) {
  std::memset(table, 0, sizeof(int32_t) * kPanoMaxIndexEntries);
  for (int k = 0; k < count && k < kPanoMaxIndexEntries; ++k) {
    const TagMosaicIndexInfo& record = records[k];
    const int level = static_cast<int16_t>(record.zoom_level);
    if (level < 0 || level >= kPanoMaxLevels) continue;
    const int64_t slot = static_cast<int64_t>(levels.levelStart[level]) +
                         static_cast<int64_t>(static_cast<int16_t>(record.row)) * PanoLevelColumns(info, level) +
                         static_cast<int16_t>(record.column);
    if (slot >= 0 && slot < kPanoMaxIndexEntries) table[slot] = k;
  }
}
