/*
 * Sets the starting values of a parse, judges records once they have been copied in, and maps a
 * frame's selectors to its index entry. The lens checks run over lensCount and the index check
 * over positionCount and the header's exposure count, so the shot header must be read and the
 * counts set before them. The checks only report, except that the index check also stores the
 * largest frame size.
 */
#include "stitch/core/OriCaptureInfo.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace {

bool InRange(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi; }

constexpr double kPi = 3.14159265358979323846;
constexpr double kRangeTolerance = 1e-9;

}  // namespace

// A byte fill is enough while every member is a plain number or an array or record of them.
void OriCaptureInfo::ClearRecords() { std::memset(static_cast<void*>(this), 0, sizeof(OriCaptureInfo)); }

// The shot header, lens records and index keep their old contents, so they count only after a walk
// that succeeded.
void OriCaptureInfo::ResetForParse() {
  lensCount = imageCount = positionCount = 0;
  dataOffset = dataSize = largestFrameSize = 0;
  logoOffset = logoSize = lidarOffset = lidarSize = 0;
  thumbOffset = thumbSize = 0;
  std::memset(&panoRange, 0, sizeof panoRange);
  panoRange.kind = 2;
  panoRange.blockA[1] = kPi;
  panoRange.blockB[1] = kPi;
  const double defaultLidarHeader[kLidarHeaderValues] = {-0.01362, -0.0383, -0.00371, -kPi, kPi / 2, 0.0, kPi / 2};
  std::memcpy(lidarHeader, defaultLidarHeader, sizeof lidarHeader);
}

int OriCaptureInfo::ExposureCount() const { return ::ExposureCount(rawImageInfo); }

int OriCaptureInfo::FrameEntry(int imgType, int camIdx, int hdrIdx) const {
  const int exposures = ExposureCount();
  // While positionCount is 0 every camIdx is refused.
  if (imgType < 1 || imgType > 2 || camIdx < 0 || camIdx >= positionCount || hdrIdx < 0 || hdrIdx >= exposures)
    return -1;
  return OriIndexEntry(imgType, camIdx, hdrIdx, exposures, positionCount);
}

bool OriCaptureInfo::CheckRawImageInfo() const {
  const TagRawImageInfo& h = rawImageInfo;
  return InRange(h.shootDateYear, 1970, 2100) && InRange(h.shootDateMon, 1, 12) && InRange(h.shootDateDay, 1, 31) &&
         InRange(h.shootTimeHour, 0, 23) && InRange(h.shootTimeMin, 0, 59) && InRange(h.shootTimeSec, 0, 59) &&
         InRange(h.shootTimeMS, 0, 999);
}

bool OriCaptureInfo::CheckCameraConfInfos() const {
  if (lensCount < 0 || lensCount > kMaxRecords) return false;
  for (int r = 0; r < lensCount; ++r) {
    const TagCameraConfInfo& c = confInfos[r];
    // Angles are radians x 1e8, so the limits lie just above 2 pi and pi; relaFocus spans 1.0 to
    // 1.5.
    if (c.imgIdx != r || !InRange(c.aimInfoDirX, -628318532, 628318532) ||
        !InRange(c.aimInfoTilt, -628318532, 628318532) || !InRange(c.aimInfoDirY, 0, 314159266) ||
        !InRange(c.centerP2DX, -30000000, 30000000) || !InRange(c.centerP2DY, -30000000, 30000000) ||
        !InRange(c.relaFocus, 100000000, 150000000))
      return false;
  }
  return true;
}

bool OriCaptureInfo::CheckCameraVignetInfos() const {
  if (lensCount < 0 || lensCount > kMaxRecords) return false;
  for (int r = 0; r < lensCount; ++r) {
    const TagCameraVignetInfo& v = vignetInfos[r];
    // At most 128 doubles fit a 1,024-byte colour block, so this bound must hold before CurveValue
    // reads.
    if (v.imgIdx != r || !InRange(v.vignettingNum, 16, TagCameraVignetInfo::kBlockValues)) return false;
    for (int channel = 0; channel < 3; ++channel) {
      for (int j = 0; j < v.vignettingNum; ++j) {
        const double value = v.CurveValue(channel, j);
        // Written as a negation so that a NaN fails too.
        if (!(value >= 0.5 && value <= 10.0)) return false;
      }
    }
  }
  return true;
}

bool OriCaptureInfo::CheckPanoRangeInfo() const {
  const TagPanoRangeInfo& r = panoRange;
  return r.kind == 7 && std::fabs(r.blockA[0]) <= kRangeTolerance &&
         std::fabs(r.blockA[6] - kPi) <= kRangeTolerance && std::fabs(r.blockB[0]) <= kRangeTolerance &&
         std::fabs(r.blockB[6] - kPi) <= kRangeTolerance;
}

int OriCaptureInfo::CheckJpgDataIndexInfos() {
  const int exposures = ExposureCount();
  const int perKind = positionCount * exposures;
  if (perKind <= 0 || 2 * perKind > kMaxIndexEntries) return -1;
  int64_t total = 0;
  int largest = 0;
  for (int i = 0; i < 2 * perKind; ++i) {
    const TagJpgDataIndexInfo& e = jpgIndex[i];
    // With 25 positions and 3 exposures perKind is 75, so entry 80 must be kind 2, lens 1,
    // exposure 2.
    if (e.imgType != i / perKind + 1 || e.camIdx != (i % perKind) / exposures || e.hdrIdx != i % exposures ||
        !InRange(e.jpgFileSize, 0, kMaxFrameSize))
      return -1;
    total += e.jpgFileSize;
    if (e.jpgFileSize > largest) largest = e.jpgFileSize;
  }
  if (total > INT_MAX) return -1;
  // A second pass, because the offsets are judged against the finished total.
  for (int i = 0; i < 2 * perKind; ++i) {
    const TagJpgDataIndexInfo& e = jpgIndex[i];
    if (e.jpgFileOffset < 0 || static_cast<int64_t>(e.jpgFileOffset) + e.jpgFileSize > total) return -1;
  }
  largestFrameSize = largest;
  return static_cast<int>(total);
}
