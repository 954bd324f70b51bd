// Records of the tiled panorama container (".pno") and of its header file
// (".inf"): a u16 magic, then chunks of a u16 tag, a u32 length and the
// payload, all little-endian. The structs mirror the file byte for byte.
//
//   magic 0x73C0
//   0xFFD0  256         capture header (TagRawImageInfo)
//   0xFFD1  448         TagPanoramaFileInfo
//   0xFFD2  20 x N      N TagMosaicIndexInfo records, zoom level 0 first
//   0xFFD4  R           R zero bytes (the reserved block)
//   0xFFD3  D           the stored tiles' JPEG streams back to back
//   (0xFFD5 .. 0xFFD8   point-cloud chunks appended by the depth step)
#pragma once

#include <cstddef>
#include <cstdint>

// Zoom levels count from the smallest picture up: zoom level k is renderer
// level L - k. Tile columns count from the right edge of a level's picture.
struct TagPanoramaFileInfo {
  char pano_name[32];        // capture name, at most 31 characters
  char pano_id[16];          // 14 letters a..z, zero-filled
  int32_t device_id;
  int32_t info_version;      // 1
  int32_t mosaic_pixel_size; // tile side T (256)
  int32_t max_zoom_level;    // L
  int32_t level_width[16];   // by zoom level, 0 beyond L
  int32_t level_height[16];
  int32_t level_columns[16];
  int32_t level_rows[16];
  double pixel_scale;        // radians per pixel of zoom level L
  double output_min_x;       // longitude of the first panorama column
  double output_max_x;       // longitude behind the last column
  double output_min_y;       // colatitude of the first row
  double output_max_y;       // colatitude behind the last row
  double content_min_x;
  double content_max_x;
  double content_min_y;
  double content_max_y;
  uint8_t reserved[36];
  int32_t flag;
  int32_t jpeg_quality;
  int32_t colour_gain_0;     // Q14, 16384 = 1.0
  int32_t colour_gain_1;
  int32_t colour_gain_2;
};

// One tile of the index: 20 bytes. offset counts from the first byte of the
// tile data; size 0 means the tile has no bytes.
struct TagMosaicIndexInfo {
  uint16_t zoom_level;
  uint16_t column;
  uint16_t row;
  uint8_t zero[6];
  uint32_t offset;
  uint32_t size;
};

static_assert(sizeof(TagPanoramaFileInfo) == 448, "file info is 448 bytes");
static_assert(offsetof(TagPanoramaFileInfo, pano_id) == 32, "");
static_assert(offsetof(TagPanoramaFileInfo, device_id) == 48, "");
static_assert(offsetof(TagPanoramaFileInfo, mosaic_pixel_size) == 56, "");
static_assert(offsetof(TagPanoramaFileInfo, level_width) == 64, "");
static_assert(offsetof(TagPanoramaFileInfo, level_height) == 128, "");
static_assert(offsetof(TagPanoramaFileInfo, level_columns) == 192, "");
static_assert(offsetof(TagPanoramaFileInfo, level_rows) == 256, "");
static_assert(offsetof(TagPanoramaFileInfo, pixel_scale) == 320, "");
static_assert(offsetof(TagPanoramaFileInfo, content_min_x) == 360, "");
static_assert(offsetof(TagPanoramaFileInfo, content_max_y) == 384, "");
static_assert(offsetof(TagPanoramaFileInfo, reserved) == 392, "");
static_assert(offsetof(TagPanoramaFileInfo, flag) == 428, "");
static_assert(offsetof(TagPanoramaFileInfo, jpeg_quality) == 432, "");
static_assert(offsetof(TagPanoramaFileInfo, colour_gain_2) == 444, "");
static_assert(sizeof(TagMosaicIndexInfo) == 20, "index entry is 20 bytes");
static_assert(offsetof(TagMosaicIndexInfo, offset) == 12, "");

// The angle bands every reader holds the file info's bounds to: both min_x
// at -pi and both max_x at pi within kPanoXReach, both min_y within
// kPanoMinYReach of kPanoMinYCentre, both max_y within kPanoMaxYReach of
// kPanoMaxYCentre, the content range inside the output range within
// kPanoRangeSlack.
constexpr double kPanoXReach = 1e-9;
constexpr double kPanoMinYCentre = 0.2, kPanoMinYReach = 0.3001;
constexpr double kPanoMaxYCentre = 2.8, kPanoMaxYReach = 0.3416;
constexpr double kPanoRangeSlack = 1e-9;

// Limits every reader of the format holds to.
constexpr int64_t kPanoFileMinBytes = 704;
constexpr int64_t kPanoFileMaxBytes = 268435456;
constexpr uint32_t kPanoTileMaxOffset = 0x10000000;
constexpr uint32_t kPanoTileMaxBytes = 0x100000;
constexpr int kPanoMaxIndexEntries = 6144;
constexpr int kPanoMaxLevels = 16;
constexpr int kPanoChunkHeadBytes = 6;
constexpr int kPanoHeaderBytes = 256;
constexpr int kPanoFileInfoBytes = 448;
// Bytes of a container before the index and the reserved block: the magic,
// the two fixed chunks and the heads of the index, reserved and tile-data
// chunks (736 = 2 + 6 + 256 + 6 + 448 + 6 + 6 + 6).
constexpr int kPanoFixedHeadBytes = 736;
