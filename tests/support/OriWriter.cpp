/*
 * Serialises an OriCapture into the chunked byte stream of a capture file and can plant one chosen
 * fault in it. WriteOri copies the capture, lets BreakRecords alter the copy, builds index and
 * data together, lets BreakIndex alter the index, and then emits the chunks in file order; faults
 * of length, omission or truncation are applied while emitting. OriCapture::Make supplies a valid
 * starting point, whose header must be set before anything is sized, because the lens, position
 * and exposure counts are derived from it. The fault table at the end ties each fault to a name
 * and an expected read result.
 */
#include "tests/support/OriWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>

namespace testsupport {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kWrappingLength = 0xFFFFFFFAu;  // 2^32 - 6: payload end wraps to the chunk start
constexpr int32_t kMaxFrameSize = kOriFullWidth * kOriFullHeight * 3;  // 23,970,816

// Angles are stored as whole numbers of 1e-8 radian: 90 degrees becomes 157,079,633. An int32_t
// holds a little over three turns in this unit.
int32_t Rad8(double degrees) { return static_cast<int32_t>(std::lround(degrees * kPi / 180.0 * 1e8)); }

void Put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Copies memory as it stands, so the records' layout and the host's byte order go straight into
// the file, unlike Put16 and Put32, which fix the byte order themselves.
void PutRaw(Bytes& out, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  out.insert(out.end(), b, b + n);
}
// Chunk head and payload; returns the offset of the tag.
int64_t PutChunk(Bytes& out, uint16_t tag, const void* payload, size_t n) {
  int64_t at = static_cast<int64_t>(out.size());
  Put16(out, tag);
  Put32(out, static_cast<uint32_t>(n));
  PutRaw(out, payload, n);
  return at;
}
// Writes the records back to back with no count of their own; the number of records shows only in
// the chunk length, so an empty vector gives a chunk of length 0.
template <class T>
int64_t PutRecords(Bytes& out, uint16_t tag, const std::vector<T>& v) {
  return PutChunk(out, tag, v.data(), v.size() * sizeof(T));
}

// Applies the faults that change a record field; the rest are structural.
void BreakRecords(OriCapture& c, OriFault f) {
  TagRawImageInfo& h = c.header;
  switch (f) {
    case OriFault::WrongMagic: c.fileType = 0x73C0; break;
    case OriFault::NoNetworkMagic: c.fileType = kOriFileTypeNoNetwork; break;
    case OriFault::YearLow: h.shootDateYear = 1969; break;
    case OriFault::YearHigh: h.shootDateYear = 2101; break;
    case OriFault::MonthZero: h.shootDateMon = 0; break;
    case OriFault::MonthHigh: h.shootDateMon = 13; break;
    case OriFault::DayHigh: h.shootDateDay = 32; break;
    case OriFault::HourHigh: h.shootTimeHour = 24; break;
    case OriFault::MinuteHigh: h.shootTimeMin = 60; break;
    case OriFault::SecondHigh: h.shootTimeSec = 60; break;
    case OriFault::MillisecondHigh: h.shootTimeMS = 1000; break;
    default: break;
  }
  // Without lens records these faults change nothing, and the output stays as valid as the capture
  // was.
  if (!c.lenses.empty()) {
    TagCameraConfInfo& r = c.lenses.back();
    switch (f) {
      // One past the last position: with 25 records the last one should hold 24 and gets 25.
      case OriFault::ConfImgIdx: r.imgIdx = static_cast<int16_t>(c.lenses.size()); break;
      // Just above a full turn, which is 628,318,530.7 in units of 1e-8 radian.
      case OriFault::ConfAimYaw: r.aimInfoDirX = 628318533; break;
      case OriFault::ConfAimPolar: r.aimInfoDirY = -1; break;
      case OriFault::ConfTilt: r.aimInfoTilt = -628318533; break;
      case OriFault::ConfCentre: r.centerP2DY = 30000001; break;
      case OriFault::ConfFocus: r.relaFocus = 99999999; break;
      default: break;
    }
  }
  if (!c.vignets.empty()) {
    TagCameraVignetInfo& v = c.vignets.back();
    // Index of the last curve point in use, 63 for the default 64 points. The clamp keeps it
    // inside the block when a test has already set vignettingNum to something out of range.
    const int last = std::min(std::max(v.vignettingNum, 1), TagCameraVignetInfo::kBlockValues) - 1;
    switch (f) {
      case OriFault::VignetImgIdx: v.imgIdx = static_cast<int32_t>(c.vignets.size()); break;
      case OriFault::VignetNumLow: v.vignettingNum = 15; break;
      case OriFault::VignetNumHigh: v.vignettingNum = 129; break;
      case OriFault::VignetCurveLow: v.SetCurveValue(2, last, 0.4999); break;
      case OriFault::VignetCurveHigh: v.SetCurveValue(2, last, 10.0001); break;
      case OriFault::VignetCurveNaN: v.SetCurveValue(2, last, std::numeric_limits<double>::quiet_NaN()); break;
      default: break;
    }
  }
  if (f == OriFault::BadRange || f == OriFault::RangeTooShort) {
    // The fault needs a chunk to act on, so a default one is added when the capture has none.
    // RangeTooShort is carried out later, when WriteOri emits the chunk.
    if (!c.range) c.range = OriCapture::DefaultRange();
    if (f == OriFault::BadRange) c.range->blockA[6] = kPi + 1e-6;
  }
  if (f == OriFault::LogoTooSmall) {
    // Replaces any logo of the capture; the 255 bytes are the front of a real JPEG, so the size is
    // what is wrong and not the first bytes.
    c.logo = OriCapture::DefaultFrame(1, 0, 0);
    c.logo.resize(255);
  }
  // Only makes sure that there is a LiDAR chunk; WriteOri plants the fault itself while building
  // the payload.
  if ((f == OriFault::LidarSizePastChunk || f == OriFault::LidarChunkTooShort) && !c.lidar) c.lidar = OriLidar::Make();
}

// The index entries and the data payload, frames placed in the data order.
void BuildIndexAndData(const OriCapture& c, std::vector<TagJpgDataIndexInfo>& index, Bytes& data) {
  // b is the number of entries of one image kind: 25 positions with 3 exposures give 75, and n is
  // twice that.
  const int n = c.EntryCount(), e = c.Exposures(), b = c.Positions() * e;
  index.assign(n, TagJpgDataIndexInfo{});
  for (int i = 0; i < n; ++i) {
    // Splits the entry number into kind, position and exposure. With b = 75 and e = 3, entry 97 is
    // kind 2, position 22 / 3 = 7, exposure 22 % 3 = 1. This has to agree with OriCapture::Entry,
    // through which the frames are filed.
    index[i].imgType = static_cast<int16_t>(i / b + 1);
    index[i].camIdx = static_cast<int16_t>((i % b) / e);
    index[i].hdrIdx = static_cast<int16_t>(i % e);
  }
  // Also covers a frames vector shorter than the index and numbers in dataOrder that are out of
  // range.
  auto has = [&](int i) { return i >= 0 && i < n && i < static_cast<int>(c.frames.size()) && !c.frames[i].empty(); };
  std::vector<char> placed(n, 0);
  auto place = [&](int i) {
    if (!has(i) || placed[i]) return;
    placed[i] = 1;
    // The offset is the data size before the frame is appended, counted from the start of the
    // payload and not of the file. Both fields are 32-bit signed, so the data must stay below 2
    // GiB.
    index[i].jpgFileOffset = static_cast<int32_t>(data.size());
    index[i].jpgFileSize = static_cast<int32_t>(c.frames[i].size());
    data.insert(data.end(), c.frames[i].begin(), c.frames[i].end());
  };
  // The listed entries go first and the second loop adds the rest: with six frames and the order
  // 5, 2 the data holds 5, 2, 0, 1, 3, 4.
  for (int i : c.dataOrder) place(i);
  for (int i = 0; i < n; ++i) place(i);
}

// Faults on the index entries. The probe is a full-size entry in the middle.
void BreakIndex(const OriCapture& c, OriFault f, std::vector<TagJpgDataIndexInfo>& index, int64_t total) {
  if (index.empty()) return;
  const int e = c.Exposures();
  // Kind 2, position 7 and exposure 1, which is entry 97 of 150 in the default capture; the
  // minimums keep the choice inside smaller captures.
  TagJpgDataIndexInfo& p = index[c.Entry(2, std::min(7, c.Positions() - 1), std::min(1, e - 1))];
  switch (f) {
    case OriFault::FrameTooLarge: p.jpgFileSize = kMaxFrameSize + 1; break;
    case OriFault::NegativeFrameSize: p.jpgFileSize = -1; break;
    // Offset plus size comes to total + 1, the smallest overrun there can be.
    case OriFault::IndexPastData: p.jpgFileOffset = static_cast<int32_t>(total - p.jpgFileSize + 1); break;
    case OriFault::NegativeOffset: p.jpgFileOffset = -1; break;
    case OriFault::IndexWrongKind: p.imgType = 1; break;
    case OriFault::IndexWrongLens: p.camIdx = static_cast<int16_t>(p.camIdx + 1); break;
    // The modulo keeps the exposure in range, so that only its place in the index is wrong.
    case OriFault::IndexWrongExposure: p.hdrIdx = static_cast<int16_t>((p.hdrIdx + 1) % e); break;
    case OriFault::FrameSizesOverflow: {
      const int64_t n = static_cast<int64_t>(index.size());
      // A 32-bit sum of these sizes wraps round to exactly the real total, so a reader adding in
      // 32 bits would notice nothing.
      int64_t target = (int64_t{1} << 32) + total;
      // 150 entries of the largest size reach only 3,595,622,400, short of 2^32. The smaller
      // target still overflows a signed 32-bit sum; 216 entries and more have room for the larger
      // one.
      if (target > n * kMaxFrameSize) target = (int64_t{1} << 31) + total;
      for (int64_t i = 0; i < n; ++i) {
        index[i].jpgFileOffset = 0;
        // The first target % n entries take one byte more, which makes the sum exact while each
        // size stays within the frame limit.
        index[i].jpgFileSize = static_cast<int32_t>(target / n + (i < target % n ? 1 : 0));
      }
      break;
    }
    default: break;
  }
}

}  // namespace

OriLidar OriLidar::Make(size_t size) {
  OriLidar l{{-0.01362, -0.0383, -0.00371, -kPi, kPi / 2, 0.0, kPi / 2}, Bytes(size)};
  // The step of 31 is odd, so 256 neighbouring bytes all differ (7, 38, 69 ...) and data read from
  // a shifted offset does not match.
  for (size_t i = 0; i < size; ++i) l.data[i] = static_cast<uint8_t>(i * 31 + 7);
  return l;
}

TagRawImageInfo OriCapture::DefaultHeader(int deviceId, int hdrMode) {
  TagRawImageInfo h{};
  h.deviceId = deviceId;
  h.infoVersion = 1;
  h.shootDateYear = 2024;
  h.shootDateMon = 5;
  h.shootDateDay = 17;
  h.shootTimeHour = 10;
  h.shootTimeMin = 20;
  h.shootTimeSec = 30;
  h.shootTimeMS = 400;
  // A bracket around 10 ms at 40 us a line (4,800 clocks at 120 MHz), gain 1x.
  const int32_t shutter[6] = {250, 62, 1000, 16, 4000, 125};
  // The shutter values count lines: 250 lines of 40 us are 10 ms, 16 are 0.64 ms and 4000 are 160
  // ms. All six slots are filled even when hdrMode calls for three exposures.
  for (int e = 0; e < 6; ++e) SetExposure(h, e, OriExposure{shutter[e], 2500, 4800, 16});
  h.hdrMode = hdrMode;
  h.oriQuality = 95;
  h.pnoQuality = 80;
  h.prevExpos = 32;
  return h;
}

TagCameraConfInfo OriCapture::DefaultLens(int idx, int lensCount) {
  TagCameraConfInfo r{};
  r.imgIdx = static_cast<int16_t>(idx);
  r.lensType = 10;
  double yaw = 0, polar = 90;
  if (lensCount == kOriLensCount) {
    // Nominal directions of the 25-lens body: two caps of two and three rings of seven.
    if (idx < 2) {
      yaw = 90.0 - idx * 180.0, polar = 34.318;
    } else if (idx < 23) {
      // Lenses 2 to 22 fall into three rings of seven, 360 / 7 degrees apart: lens 12 is ring 1, k
      // = 3, at yaw 25.7 and polar 90.
      const int ring = (idx - 2) / 7, k = (idx - 2) % 7;
      yaw = 180.0 - k * 360.0 / 7.0;
      polar = ring == 0 ? 54.9 : ring == 1 ? 90.0 : 125.1;
    } else {
      yaw = 90.0 - (idx - 23) * 180.0, polar = 145.682;
    }
  } else {
    // One column of the 3-lens kinds: top, middle, bottom.
    const double polars[3] = {3.73, 99.71, 179.46};
    polar = polars[idx % 3];
  }
  r.aimInfoDirX = Rad8(yaw);
  r.aimInfoDirY = Rad8(polar);
  r.relaFocus = 120000000;
  r.sensorScale = 100000000;
  return r;
}

TagCameraVignetInfo OriCapture::DefaultVignet(int idx) {
  TagCameraVignetInfo v{};
  v.imgIdx = idx;
  v.vignettingNum = 64;
  for (int ch = 0; ch < 3; ++ch) {
    for (int i = 0; i < v.vignettingNum; ++i) {
      // 63 is vignettingNum - 1 and has to follow it, so that t runs from 0 to 1. The last values
      // of the three channels are then 1.6, 1.7 and 1.8.
      const double t = i / 63.0;
      v.SetCurveValue(ch, i, 1.0 + (0.6 + 0.1 * ch) * t * t);  // brightening towards the rim
    }
  }
  return v;
}

TagPanoRangeInfo OriCapture::DefaultRange() {
  TagPanoRangeInfo r{};
  r.kind = 7;
  // BadRange moves this same field 1e-6 beyond pi.
  r.blockA[6] = kPi;
  r.blockB[6] = kPi;
  return r;
}

Bytes OriCapture::DefaultFrame(int imgType, int camIdx, int hdrIdx) {
  const std::string comment = "frame kind " + std::to_string(imgType) + " lens " + std::to_string(camIdx) +
                              " exposure " + std::to_string(hdrIdx);
  // The third argument differs for each entry, for example 2071 for kind 2, lens 7, exposure 1:
  // exposures stay below 10 and positions below 100, so the parts do not run into each other.
  return MakeTestJpeg(32, 24, imgType * 1000 + camIdx * 10 + hdrIdx, imgType == 1 ? 85 : 95, comment);
}

OriCapture OriCapture::Make(int deviceId, int hdrMode, int multiShootMode) {
  OriCapture c;
  // The header comes first because LensCount, EntryCount and Exposures all read it.
  c.header = DefaultHeader(deviceId, hdrMode);
  c.header.multiShootMode = multiShootMode;
  const int lenses = c.LensCount();
  for (int i = 0; i < lenses; ++i) {
    c.lenses.push_back(DefaultLens(i, lenses));
    c.vignets.push_back(DefaultVignet(i));
  }
  // The 3-lens form has 36 positions but fills 30 or 31 of them; the rest keep empty frames and
  // become index entries of size 0.
  const int images = deviceId >= 10 ? 30 + (multiShootMode & 1) : kOriLensCount;
  c.frames.resize(c.EntryCount());
  for (int kind = 1; kind <= 2; ++kind)
    for (int cam = 0; cam < images; ++cam)
      for (int e = 0; e < c.Exposures(); ++e) c.frames[c.Entry(kind, cam, e)] = DefaultFrame(kind, cam, e);
  c.thumbnail = MakeTestJpeg(408, 306, 12, 80);
  return c;
}

Bytes& OriCapture::Frame(int imgType, int camIdx, int hdrIdx) {
  // Growing may move the vector's elements, so a reference from an earlier call can be left
  // dangling when the header has been changed to need more entries.
  if (static_cast<int>(frames.size()) < EntryCount()) frames.resize(EntryCount());
  return frames.at(Entry(imgType, camIdx, hdrIdx));
}

void OriCapture::ShuffleData(uint32_t seed) {
  // Takes in the frames present now; one added afterwards is not in the list and is placed behind
  // the shuffled ones.
  dataOrder.clear();
  for (int i = 0; i < static_cast<int>(frames.size()); ++i)
    if (!frames[i].empty()) dataOrder.push_back(i);
  std::shuffle(dataOrder.begin(), dataOrder.end(), std::mt19937(seed));
}

Bytes WriteOri(const OriCapture& capture, const OriWriteOptions& options, OriLayout* layout) {
  const OriFault f = options.fault;
  // Faults are planted in a copy, so one capture can serve a whole run over the fault table.
  OriCapture c = capture;
  BreakRecords(c, f);
  OriLayout at;
  Bytes out;

  Put16(out, c.fileType);
  if (f != OriFault::MissingHeader) at.header = PutChunk(out, rawImgInfoToken, &c.header, sizeof c.header);
  if (f != OriFault::MissingConf) at.conf = PutRecords(out, camConfInfosToken, c.lenses);
  if (f != OriFault::MissingVignet) at.vignet = PutRecords(out, camVignetInfosToken, c.vignets);
  if (c.range) {
    // The chunk length says 263 as well, so the chunks behind it are still found; only the record
    // is incomplete.
    at.range = PutChunk(out, panoRangeToken, &*c.range, f == OriFault::RangeTooShort ? 263 : sizeof *c.range);
  }
  if (f == OriFault::HugeSkippedLength) {
    at.skipped = static_cast<int64_t>(out.size());
    Put16(out, reservedToken);
    // Only the head is written, with no payload. At offset 78,076 a reader gets 78,076 + 6 +
    // 4,294,967,290 = 2^32 + 78,076, which in 32 bits is the same chunk again.
    Put32(out, kWrappingLength);
  }
  if (!c.logo.empty()) at.logo = PutChunk(out, logoDataSecToken, c.logo.data(), c.logo.size());

  std::vector<TagJpgDataIndexInfo> index;
  Bytes data;
  // The index stands before the data in the file but needs the frame offsets, so both are built
  // before either is written.
  BuildIndexAndData(c, index, data);
  BreakIndex(c, f, index, static_cast<int64_t>(data.size()));
  // Shortened before the chunks are written, so the chunk lengths match the bytes present and only
  // index and data disagree with what is expected of them.
  if (f == OriFault::IndexTooShort && !index.empty()) index.pop_back();
  if (f == OriFault::DataTooShort && !data.empty()) data.pop_back();

  if (f != OriFault::MissingIndex) {
    at.index = PutRecords(out, jpgDataIndexToken, index);
    // Skips the 2-byte tag to overwrite the length; memcpy because the field need not be aligned.
    // The payload itself remains complete.
    if (f == OriFault::HugeIndexLength) std::memcpy(&out[at.index + 2], &kWrappingLength, 4);
  }
  // Set even when the data chunk is left out, and after DataTooShort has taken its byte.
  at.dataSize = static_cast<int64_t>(data.size());
  if (f != OriFault::MissingData) {
    at.data = PutChunk(out, jpgDataSecToken, data.data(), data.size());
    if (f == OriFault::HugeDataLength) std::memcpy(&out[at.data + 2], &kWrappingLength, 4);
  }
  if (!c.thumbnail.empty()) at.thumbnail = PutChunk(out, thumbDataSecToken, c.thumbnail.data(), c.thumbnail.size());
  if (c.lidar) {
    Bytes payload;
    PutRaw(payload, c.lidar->header, sizeof c.lidar->header);
    const size_t s = c.lidar->data.size();
    // The payload is 56 bytes of header, 4 of size and S of data, 1,084 for the default 1,024.
    // Claiming S + 1 points one byte past the chunk.
    Put32(payload, static_cast<uint32_t>(f == OriFault::LidarSizePastChunk ? s + 1 : s));
    payload.insert(payload.end(), c.lidar->data.begin(), c.lidar->data.end());
    // Cuts off the last byte of the size field, which ends at byte 60.
    if (f == OriFault::LidarChunkTooShort) payload.resize(59);
    at.lidar = PutChunk(out, lidarDataToken, payload.data(), payload.size());
  }

  // The chunk offsets are not adjusted to the cut, so a layout may name chunks beyond at.size. A
  // limit at or above the full length changes nothing.
  if (options.truncateAt >= 0 && options.truncateAt < static_cast<int64_t>(out.size())) {
    out.resize(static_cast<size_t>(options.truncateAt));
  }
  at.size = static_cast<int64_t>(out.size());
  if (layout) *layout = at;
  return out;
}

bool WriteOriFile(const std::string& path, const OriCapture& capture, const OriWriteOptions& options,
                  OriLayout* layout) {
  // The bytes are complete before the file is opened, so the layout is filled in even when the
  // function returns false.
  const Bytes bytes = WriteOri(capture, options, layout);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) return false;
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so a late write error shows in the stream state
  // returned next.
  file.close();
  return static_cast<bool>(file);
}

const std::vector<OriFaultCase>& OriFaultCases() {
  // Built on the first call and kept for the program's life, so references and names taken from it
  // stay valid.
  static const std::vector<OriFaultCase> cases = {
      {OriFault::WrongMagic, "wrong-magic", -3},
      {OriFault::NoNetworkMagic, "no-network-magic", -3},
      {OriFault::MissingHeader, "missing-header", -4},
      {OriFault::MissingConf, "missing-conf", -5},
      {OriFault::MissingVignet, "missing-vignet", -5},
      {OriFault::MissingIndex, "missing-index", -5},
      {OriFault::MissingData, "missing-data", -5},
      {OriFault::HugeIndexLength, "huge-index-length", -4},
      {OriFault::HugeDataLength, "huge-data-length", -4},
      {OriFault::HugeSkippedLength, "huge-skipped-length", -4},
      {OriFault::IndexTooShort, "index-too-short", -4},
      {OriFault::DataTooShort, "data-too-short", -4},
      {OriFault::FrameSizesOverflow, "frame-sizes-overflow", -4},
      {OriFault::FrameTooLarge, "frame-too-large", -4},
      {OriFault::NegativeFrameSize, "negative-frame-size", -4},
      {OriFault::IndexPastData, "index-past-data", -4},
      {OriFault::NegativeOffset, "negative-offset", -4},
      {OriFault::IndexWrongKind, "index-wrong-kind", -4},
      {OriFault::IndexWrongLens, "index-wrong-lens", -4},
      {OriFault::IndexWrongExposure, "index-wrong-exposure", -4},
      {OriFault::YearLow, "year-low", -4},
      {OriFault::YearHigh, "year-high", -4},
      {OriFault::MonthZero, "month-zero", -4},
      {OriFault::MonthHigh, "month-high", -4},
      {OriFault::DayHigh, "day-high", -4},
      {OriFault::HourHigh, "hour-high", -4},
      {OriFault::MinuteHigh, "minute-high", -4},
      {OriFault::SecondHigh, "second-high", -4},
      {OriFault::MillisecondHigh, "millisecond-high", -4},
      {OriFault::ConfImgIdx, "conf-imgidx", -4},
      {OriFault::ConfAimYaw, "conf-aim-yaw", -4},
      {OriFault::ConfAimPolar, "conf-aim-polar", -4},
      {OriFault::ConfTilt, "conf-tilt", -4},
      {OriFault::ConfCentre, "conf-centre", -4},
      {OriFault::ConfFocus, "conf-focus", -4},
      {OriFault::VignetImgIdx, "vignet-imgidx", -4},
      {OriFault::VignetNumLow, "vignet-num-low", -4},
      {OriFault::VignetNumHigh, "vignet-num-high", -4},
      {OriFault::VignetCurveLow, "vignet-curve-low", -4},
      {OriFault::VignetCurveHigh, "vignet-curve-high", -4},
      {OriFault::VignetCurveNaN, "vignet-curve-nan", -4},
      {OriFault::BadRange, "bad-range", -4},
      {OriFault::RangeTooShort, "range-too-short", -4},
      {OriFault::LogoTooSmall, "logo-too-small", -4},
      {OriFault::LidarSizePastChunk, "lidar-size-past-chunk", 0},
      {OriFault::LidarChunkTooShort, "lidar-chunk-too-short", 0},
  };
  return cases;
}

const char* OriFaultName(OriFault fault) {
  // None has no row in the table, so it is handled apart here and in OriFaultFromName.
  if (fault == OriFault::None) return "none";
  for (const auto& c : OriFaultCases())
    if (c.fault == fault) return c.name;
  return "unknown";
}

bool OriFaultFromName(const std::string& name, OriFault* fault) {
  if (name == "none") {
    *fault = OriFault::None;
    return true;
  }
  for (const auto& c : OriFaultCases()) {
    if (name == c.name) {
      *fault = c.fault;
      return true;
    }
  }
  // For an unknown name *fault keeps the value it had.
  return false;
}

}  // namespace testsupport
