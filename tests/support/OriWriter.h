// Test-side writer of .ori capture containers.
//
// Builds the exact byte layout the camera writes (file type, shot header, lens
// records, vignetting records, optional range chunk, optional logo, JPEG
// index, JPEG data, thumbnail, optional LiDAR chunk) from records and JPEG
// payloads, and on request one of the broken forms a reader has to reject.
//
// A valid capture in three lines:
//
//   auto cap = testsupport::OriCapture::Make();           // 25 lenses, 3 exposures
//   cap.ShuffleData(7);                                    // JPEGs out of index order
//   testsupport::Bytes bytes = testsupport::WriteOri(cap);  // or WriteOriFile(path, cap)
//
// A broken one:
//
//   for (const auto& c : testsupport::OriFaultCases())
//     EXPECT_EQ(ReadFrom(testsupport::WriteOri(cap, {c.fault})), c.readResult) << c.name;
//
// Layout written (offsets for 25 lenses and no range chunk):
//   0       u16 file type (0x73C1, or 0x73C2 for a capture without network)
//   2       0xFFD0 shot header, 256 bytes
//   264     0xFFD8 lens records, 32 bytes each
//   1,070   0xFFD7 vignetting records, 3,080 bytes each
//   78,076  [0xFFD1 range record, 264 bytes]   only when OriCapture::range is set
//           [0xFFD5 logo JPEG]                  only when OriCapture::logo is not empty
//           0xFFD9 index, 2 x positions x exposures entries of 20 bytes
//           0xFFD3 JPEG data, the frames back to back in OriCapture::dataOrder
//           [0xFFD2 thumbnail JPEG]             only when OriCapture::thumbnail is not empty
//           [0xFFD6 LiDAR: 7 doubles, u32 size S, S bytes]  only when OriCapture::lidar is set
// Each chunk is u16 tag, u32 payload length, payload; all numbers little-endian.
#pragma once

#include "stitch/core/OriRecords.h"
#include "tests/support/TestJpeg.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Payload of the LiDAR chunk (0xFFD6).
struct OriLidar {
  double header[7];  // the reader's lidarHeader
  Bytes data;        // S bytes
  // A header of plausible values and `size` bytes of patterned data.
  static OriLidar Make(size_t size = 1024);
};

// Everything one capture file holds. Records are written exactly as given
// (their counts too), so a test can break any field by editing it.
struct OriCapture {
  uint16_t fileType = kOriFileType;
  TagRawImageInfo header{};
  std::vector<TagCameraConfInfo> lenses;     // 25, or 3 for deviceId >= 10
  std::vector<TagCameraVignetInfo> vignets;  // as many as lenses
  std::optional<TagPanoRangeInfo> range;     // written between the vignetting and the logo
  Bytes logo;                                // logo chunk when not empty (readers want >= 256 bytes)
  // One JPEG per index entry, in index order (see OriIndexEntry); an empty
  // payload gives an entry of offset 0 and size 0 (no image).
  std::vector<Bytes> frames;
  // Index entries in the order their JPEGs stand in the data; empty = index
  // order. Entries with a frame that the list leaves out follow in index order;
  // repeats and entries without a frame are ignored.
  std::vector<int> dataOrder;
  Bytes thumbnail;                           // thumbnail chunk when not empty
  std::optional<OriLidar> lidar;             // LiDAR chunk behind the thumbnail when set

  // A valid capture: header dated 2024-05-17 10:20:30.400 with the given
  // deviceId and hdrMode (3 exposures below 4, else 6); nominal lens records
  // within the readers' ranges; vignetting records with vignettingNum 64 and
  // curves in 1.0..1.8; a small distinct JPEG for every entry (DefaultFrame);
  // a 408 x 306 thumbnail. deviceId >= 10 gives the 3-lens form: 3 lens and
  // vignetting records, 36 positions of which 0..29 carry frames (and 30, the
  // nadir image, when multiShootMode has bit 0 set).
  static OriCapture Make(int deviceId = 2, int hdrMode = 2, int multiShootMode = 0);

  // The default JPEG of one entry: 32 x 24 pixels (quality 85 half size, 95
  // full size) with a COM segment "frame kind K lens L exposure E".
  static Bytes DefaultFrame(int imgType, int camIdx, int hdrIdx);
  static TagRawImageInfo DefaultHeader(int deviceId = 2, int hdrMode = 2);
  static TagCameraConfInfo DefaultLens(int idx, int lensCount = kOriLensCount);
  static TagCameraVignetInfo DefaultVignet(int idx);
  static TagPanoRangeInfo DefaultRange();  // kind 7, A[0] = B[0] = 0, A[6] = B[6] = pi

  int Exposures() const { return ExposureCount(header); }             // 3 or 6
  int Positions() const { return header.deviceId >= 10 ? kOriMaxPositions : kOriLensCount; }
  int LensCount() const { return header.deviceId >= 10 ? 3 : kOriLensCount; }
  int EntryCount() const { return 2 * Positions() * Exposures(); }   // 150, 300, 216 or 432
  int Entry(int imgType, int camIdx, int hdrIdx) const {
    return OriIndexEntry(imgType, camIdx, hdrIdx, Exposures(), Positions());
  }
  // The payload of one entry (frames is grown to EntryCount() when short).
  Bytes& Frame(int imgType, int camIdx, int hdrIdx);
  // dataOrder = every entry with a frame, in a shuffled order fixed by seed.
  void ShuffleData(uint32_t seed);
};

// Broken forms. Each changes one thing of an otherwise valid capture; record
// and index faults hit the last lens record or a full-size entry in the middle
// of the index, so that a reader that checks only the first ones misses them.
enum class OriFault {
  None,
  // File type
  WrongMagic,          // 0x73C0
  NoNetworkMagic,      // 0x73C2: valid for the camera, rejected by the stitching library
  // A required chunk left out
  MissingHeader, MissingConf, MissingVignet, MissingIndex, MissingData,
  // Lengths and sizes
  HugeIndexLength,     // index chunk length 0xFFFFFFFA: payload end wraps 32 bits to the chunk start
  HugeDataLength,      // the same on the data chunk
  HugeSkippedLength,   // a reserved chunk (0xFFD4) of length 0xFFFFFFFA before the index:
                       // a reader that adds in 32 bits comes back to it forever
  IndexTooShort,       // index chunk one entry (20 bytes) short
  DataTooShort,        // data chunk one byte shorter than the sizes in the index add up to
  FrameSizesOverflow,  // every size <= 23,970,816, offsets 0, sizes summing to 2^32 + the real
                       // total when the index has room, else to 2^31 + it
  FrameTooLarge,       // one jpgFileSize 23,970,817
  NegativeFrameSize,   // one jpgFileSize -1
  IndexPastData,       // one entry ends one byte past the data
  NegativeOffset,      // one jpgFileOffset -1 (its end stays inside the data)
  // Index order
  IndexWrongKind, IndexWrongLens, IndexWrongExposure,
  // Shot header
  YearLow,             // 1969
  YearHigh,            // 2101
  MonthZero, MonthHigh,  // 0, 13
  DayHigh,             // 32
  HourHigh,            // 24
  MinuteHigh,          // 60
  SecondHigh,          // 60
  MillisecondHigh,     // 1000
  // Lens records (last record)
  ConfImgIdx,          // imgIdx one more than its position
  ConfAimYaw,          // aimInfoDirX 628,318,533
  ConfAimPolar,        // aimInfoDirY -1
  ConfTilt,            // aimInfoTilt -628,318,533
  ConfCentre,          // centerP2DY 30,000,001
  ConfFocus,           // relaFocus 99,999,999
  // Vignetting records (last record)
  VignetImgIdx,        // imgIdx one more than its position
  VignetNumLow,        // vignettingNum 15
  VignetNumHigh,       // vignettingNum 129
  VignetCurveLow,      // last used red curve value 0.4999
  VignetCurveHigh,     // last used red curve value 10.0001
  VignetCurveNaN,      // last used red curve value NaN
  // Optional chunks
  BadRange,            // range chunk with A[6] = pi + 1e-6
  RangeTooShort,       // range chunk of 263 bytes
  LogoTooSmall,        // logo chunk of 255 bytes
  LidarSizePastChunk,  // LiDAR data size S with S + 60 > chunk length
  LidarChunkTooShort,  // LiDAR chunk of 59 bytes
};

struct OriWriteOptions {
  OriFault fault = OriFault::None;
  int64_t truncateAt = -1;  // when >= 0: cut the output to this many bytes (after the fault)
};

// Where the writer put each chunk: the offset of its tag, -1 when not written.
struct OriLayout {
  int64_t header = -1, conf = -1, vignet = -1, range = -1, skipped = -1, logo = -1;
  int64_t index = -1, data = -1, thumbnail = -1, lidar = -1;
  int64_t dataSize = 0;  // payload bytes of the data chunk
  int64_t size = 0;      // bytes of the output
  int64_t Payload(int64_t chunk) const { return chunk < 0 ? -1 : chunk + kOriChunkHeadSize; }
};

// Serialises the capture; `layout`, when given, receives the chunk offsets.
Bytes WriteOri(const OriCapture& capture, const OriWriteOptions& options = {}, OriLayout* layout = nullptr);
// The same into a file; false when the file cannot be written.
bool WriteOriFile(const std::string& path, const OriCapture& capture, const OriWriteOptions& options = {},
                  OriLayout* layout = nullptr);

// The broken forms as a table, with the result the stitching library's
// RawFileReader::ReadRawFile gives for each (-3 file type, -4 bad chunk,
// -5 required chunk missing). MissingHeader gives -4: the lens records then
// come before any header. The LiDAR faults leave ReadRawFile at 0 (it stops at
// the frame data); LocateLidarData fails on them, and the file-only reader's
// walk returns -4.
struct OriFaultCase {
  OriFault fault;
  const char* name;  // as accepted by the make_ori tool
  int readResult;
};
const std::vector<OriFaultCase>& OriFaultCases();
const char* OriFaultName(OriFault fault);
// False when the name is unknown.
bool OriFaultFromName(const std::string& name, OriFault* fault);

}  // namespace testsupport
