// Records of the .ori raw capture container, shared by the camera program,
// the stitching library and the desktop programs. Every number in the file is
// little-endian; these structs mirror the on-disk layout byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// File types (first two bytes of the container).
enum : uint16_t {
  kOriFileType = 0x73C1,         // normal capture, extension "ori"
  kOriFileTypeNoNetwork = 0x73C2 // taken from the serial remote without a network dongle, "dwo"
};

// Chunk tags: u16 tag, u32 payload length, payload.
enum OriChunkTag : uint16_t {
  rawImgInfoToken = 0xFFD0,     // TagRawImageInfo
  panoRangeToken = 0xFFD1,      // TagPanoRangeInfo (optional; readers skip it when unused)
  thumbDataSecToken = 0xFFD2,   // thumbnail JPEG
  jpgDataSecToken = 0xFFD3,     // JPEG sub-images back to back
  reservedToken = 0xFFD4,       // reserved for other camera kinds
  logoDataSecToken = 0xFFD5,    // optional logo JPEG
  lidarDataToken = 0xFFD6,      // LiDAR data (depth cameras)
  camVignetInfosToken = 0xFFD7, // TagCameraVignetInfo records
  camConfInfosToken = 0xFFD8,   // TagCameraConfInfo records
  jpgDataIndexToken = 0xFFD9    // TagJpgDataIndexInfo entries
};

constexpr int kOriChunkHeadSize = 6;  // u16 tag + u32 length
constexpr int kOriLensCount = 25;     // lenses of the 25-sensor camera
constexpr int kOriMaxPositions = 36;  // image positions of the 3-lens kinds
constexpr int kOriHalfWidth = 1632, kOriHalfHeight = 1224;
constexpr int kOriFullWidth = 3264, kOriFullHeight = 2448;

// Shot header: 256 bytes, 64 signed 32-bit fields.
struct TagRawImageInfo {
  int32_t deviceId;
  int32_t infoVersion;
  int32_t shootDateYear;
  int32_t shootDateMon;
  int32_t shootDateDay;
  int32_t shootTimeHour;
  int32_t shootTimeMin;
  int32_t shootTimeSec;
  int32_t shootTimeMS;
  int32_t shootIdx;
  int32_t shutterLines0, totalLines0, totalRows0, gain0;
  int32_t shutterLines1, totalLines1, totalRows1, gain1;
  int32_t shutterLines2, totalLines2, totalRows2, gain2;
  int32_t pclkFreq;
  int32_t fNo;
  int32_t focus;
  int32_t focus35mm;
  int32_t evBiasMode;
  int32_t isoMode;
  int32_t hdrMode;
  int32_t wbMode;
  int32_t colorMode;
  int32_t contrastMode;
  int32_t sharpnessMode;
  int32_t oriQuality;
  int32_t pnoQuality;
  int32_t filterMode;
  int32_t twoHalfMode;
  int32_t antiFlickerMode;
  int32_t timerMode;
  int32_t multiShootMode;
  int32_t prevCamIdx;
  int32_t prevExpos;
  int32_t vertexX;
  int32_t vertexY;
  int32_t longitude;
  int32_t latitude;
  int32_t shutterLines3, totalLines3, totalRows3, gain3;
  int32_t shutterLines4, totalLines4, totalRows4, gain4;
  int32_t shutterLines5, totalLines5, totalRows5, gain5;
  int32_t hdrSelIdxB;
  int32_t compassValue;
  int32_t reserve[4];
};

// Exposure set e (0..5) of a shot header: shutter lines, frame lines, line
// length and gain (16 = 1x). Sets 0..2 and 3..5 are not contiguous.
struct OriExposure {
  int32_t shutterLines, totalLines, totalRows, gain;
};
static_assert(sizeof(OriExposure) == 16, "an exposure set is four ints");
// The sets are reached by byte offset (pointer steps across separate int
// members would leave the member they start from).
inline size_t ExposureOffset(int e) {
  return e < 3 ? offsetof(TagRawImageInfo, shutterLines0) + sizeof(OriExposure) * e
               : offsetof(TagRawImageInfo, shutterLines3) + sizeof(OriExposure) * (e - 3);
}
inline OriExposure GetExposure(const TagRawImageInfo& h, int e) {
  OriExposure x;
  std::memcpy(&x, reinterpret_cast<const unsigned char*>(&h) + ExposureOffset(e), sizeof x);
  return x;
}
inline void SetExposure(TagRawImageInfo& h, int e, const OriExposure& x) {
  std::memcpy(reinterpret_cast<unsigned char*>(&h) + ExposureOffset(e), &x, sizeof x);
}
// Exposures of a shot: 6 when hdrMode is above 3, else 3.
inline int ExposureCount(const TagRawImageInfo& h) { return h.hdrMode > 3 ? 6 : 3; }

// Calibration of one lens: 32 bytes.
struct TagCameraConfInfo {
  int16_t imgIdx;      // lens index
  int16_t lensType;    // lens kind
  int32_t aimInfoDirX; // aim yaw, radians x 1e8
  int32_t aimInfoDirY; // aim polar angle, radians x 1e8
  int32_t aimInfoTilt; // roll of the lens, radians x 1e8
  int32_t centerP2DX;  // optical centre offset, x 1e8
  int32_t centerP2DY;
  int32_t relaFocus;   // relative focal length, x 1e8
  int32_t sensorScale;
};

// Vignetting of one lens: 3,080 bytes. The camera sees each colour block as 64
// doubles and 256 int16 values; the desktop reads a block as 128 doubles, of
// which the first vignettingNum form the colour's curve (CurveValue).
struct TagCameraVignetInfo {
  int32_t imgIdx;
  int32_t vignettingNum;
  double vignettingCurveB[64];
  int16_t vignettingTableB[256];
  double vignettingCurveG[64];
  int16_t vignettingTableG[256];
  double vignettingCurveR[64];
  int16_t vignettingTableR[256];

  static constexpr int kBlockBytes = 1024;
  static constexpr int kBlockValues = 128;
  // Colour block base: channel 0 blue, 1 green, 2 red.
  const unsigned char* Block(int channel) const {
    return reinterpret_cast<const unsigned char*>(this) + 8 + kBlockBytes * channel;
  }
  unsigned char* Block(int channel) {
    return reinterpret_cast<unsigned char*>(this) + 8 + kBlockBytes * channel;
  }
  double CurveValue(int channel, int i) const {
    double v;
    std::memcpy(&v, Block(channel) + 8 * i, sizeof v);
    return v;
  }
  void SetCurveValue(int channel, int i, double v) { std::memcpy(Block(channel) + 8 * i, &v, sizeof v); }
};

// One entry of the JPEG index: 20 bytes.
struct TagJpgDataIndexInfo {
  int16_t imgType;       // 1 half size (1632 x 1224), 2 full size (3264 x 2448)
  int16_t camIdx;        // lens
  int16_t hdrIdx;        // exposure
  int16_t reserve0;
  int32_t reserve1;
  int32_t jpgFileOffset; // from the first byte of the JPEG data payload
  int32_t jpgFileSize;   // 0 for an entry that received no image
};

// Index position of a frame: kind 1 or 2, lens, exposure, with H exposures and
// P positions (25 for this camera).
constexpr int OriIndexEntry(int imgType, int camIdx, int hdrIdx, int exposures, int positions = kOriLensCount) {
  return (imgType - 1) * positions * exposures + camIdx * exposures + hdrIdx;
}

// Panorama range record (chunk 0xFFD1): 264 bytes.
struct TagPanoRangeInfo {
  int32_t kind;
  int32_t pad;
  double blockA[16];
  double blockB[16];
};

static_assert(sizeof(TagRawImageInfo) == 256, "shot header is 256 bytes");
static_assert(offsetof(TagRawImageInfo, shootDateYear) == 8, "");
static_assert(offsetof(TagRawImageInfo, shootIdx) == 36, "");
static_assert(offsetof(TagRawImageInfo, shutterLines0) == 40, "");
static_assert(offsetof(TagRawImageInfo, totalRows0) == 48, "");
static_assert(offsetof(TagRawImageInfo, shutterLines1) == 56, "");
static_assert(offsetof(TagRawImageInfo, shutterLines2) == 72, "");
static_assert(offsetof(TagRawImageInfo, pclkFreq) == 88, "");
static_assert(offsetof(TagRawImageInfo, evBiasMode) == 104, "");
static_assert(offsetof(TagRawImageInfo, hdrMode) == 112, "");
static_assert(offsetof(TagRawImageInfo, oriQuality) == 132, "");
static_assert(offsetof(TagRawImageInfo, twoHalfMode) == 144, "");
static_assert(offsetof(TagRawImageInfo, multiShootMode) == 156, "");
static_assert(offsetof(TagRawImageInfo, prevExpos) == 164, "");
static_assert(offsetof(TagRawImageInfo, vertexX) == 168, "");
static_assert(offsetof(TagRawImageInfo, longitude) == 176, "");
static_assert(offsetof(TagRawImageInfo, latitude) == 180, "");
static_assert(offsetof(TagRawImageInfo, shutterLines3) == 184, "");
static_assert(offsetof(TagRawImageInfo, shutterLines4) == 200, "");
static_assert(offsetof(TagRawImageInfo, shutterLines5) == 216, "");
static_assert(offsetof(TagRawImageInfo, hdrSelIdxB) == 232, "");
static_assert(offsetof(TagRawImageInfo, compassValue) == 236, "");
static_assert(offsetof(TagRawImageInfo, reserve) == 240, "");

static_assert(sizeof(TagCameraConfInfo) == 32, "lens record is 32 bytes");
static_assert(offsetof(TagCameraConfInfo, lensType) == 2, "");
static_assert(offsetof(TagCameraConfInfo, aimInfoDirX) == 4, "");
static_assert(offsetof(TagCameraConfInfo, aimInfoDirY) == 8, "");
static_assert(offsetof(TagCameraConfInfo, aimInfoTilt) == 12, "");
static_assert(offsetof(TagCameraConfInfo, centerP2DX) == 16, "");
static_assert(offsetof(TagCameraConfInfo, centerP2DY) == 20, "");
static_assert(offsetof(TagCameraConfInfo, relaFocus) == 24, "");
static_assert(offsetof(TagCameraConfInfo, sensorScale) == 28, "");

static_assert(sizeof(TagCameraVignetInfo) == 3080, "vignetting record is 3,080 bytes");
static_assert(offsetof(TagCameraVignetInfo, vignettingNum) == 4, "");
static_assert(offsetof(TagCameraVignetInfo, vignettingCurveB) == 8, "");
static_assert(offsetof(TagCameraVignetInfo, vignettingTableB) == 520, "");
static_assert(offsetof(TagCameraVignetInfo, vignettingCurveG) == 1032, "");
static_assert(offsetof(TagCameraVignetInfo, vignettingTableG) == 1544, "");
static_assert(offsetof(TagCameraVignetInfo, vignettingCurveR) == 2056, "");
static_assert(offsetof(TagCameraVignetInfo, vignettingTableR) == 2568, "");

static_assert(sizeof(TagJpgDataIndexInfo) == 20, "index entry is 20 bytes");
static_assert(offsetof(TagJpgDataIndexInfo, camIdx) == 2, "");
static_assert(offsetof(TagJpgDataIndexInfo, hdrIdx) == 4, "");
static_assert(offsetof(TagJpgDataIndexInfo, reserve1) == 8, "");
static_assert(offsetof(TagJpgDataIndexInfo, jpgFileOffset) == 12, "");
static_assert(offsetof(TagJpgDataIndexInfo, jpgFileSize) == 16, "");

static_assert(sizeof(TagPanoRangeInfo) == 264, "range record is 264 bytes");
static_assert(offsetof(TagPanoRangeInfo, blockA) == 8, "");
static_assert(offsetof(TagPanoRangeInfo, blockB) == 136, "");

// Fixed offsets of a 25-lens container without a logo.
constexpr int kOriHeaderChunkOffset = 2;
constexpr int kOriConfChunkOffset = kOriHeaderChunkOffset + kOriChunkHeadSize + 256;          // 264
constexpr int kOriVignetChunkOffset = kOriConfChunkOffset + kOriChunkHeadSize + 25 * 32;      // 1,070
constexpr int kOriAfterVignetOffset = kOriVignetChunkOffset + kOriChunkHeadSize + 25 * 3080;  // 78,076
static_assert(kOriConfChunkOffset == 264 && kOriVignetChunkOffset == 1070 && kOriAfterVignetOffset == 78076, "");

// The format is little-endian; so is every machine this code runs on.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the .ori records are little-endian");
