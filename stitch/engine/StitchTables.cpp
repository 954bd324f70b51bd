#include "stitch/engine/StitchTables.h"

#include <cmath>
#include <cstdint>
#include <mutex>

#include "stitch/core/LensModel.h"
#include "stitch/core/OriRecords.h"

namespace {

std::mutex gTablesLock;
StitchTables* gTables = nullptr;

constexpr int kOtherLayoutRecords = 3;  // one vignetting record per camera row
constexpr double kQ20 = 1048576.0;

// Vignetting curves hold between 2 and 64 points; any other count in a record
// gives the lens a flat curve.
bool UsableCurvePointCount(int n) { return n >= 2 && n <= 64; }

// Saturating double to int32 conversion for values from calibration records.
int32_t ToInt32(double v) {
  if (!(v > -2147483648.0)) return v != v ? 0 : INT32_MIN;
  if (v >= 2147483647.0) return INT32_MAX;
  return static_cast<int32_t>(v);
}

// True when a record's green or red grid table is non-zero at a probe point.
bool VignetTableCalibrated(const TagCameraVignetInfo& r) {
  for (int p : StitchTables::kVignetProbe)
    if (r.vignettingTableG[p] != 0 || r.vignettingTableR[p] != 0) return true;
  return false;
}

}  // namespace

StitchTables* StitchTables::Instance() {
  std::lock_guard<std::mutex> lock(gTablesLock);
  if (!gTables) gTables = new StitchTables();
  return gTables;
}

StitchTables* StitchTables::Existing() {
  std::lock_guard<std::mutex> lock(gTablesLock);
  return gTables;
}

void StitchTables::Free() {
  std::lock_guard<std::mutex> lock(gTablesLock);
  delete gTables;
  gTables = nullptr;
}

void StitchTables::BuildColourCurves(int lensCountArg, int mergeModeArg, int gammaModeArg,
                                     TagCameraVignetInfo* records, int lensType, double luminanceArg) {
  lensCount = lensCountArg;
  mergeMode = mergeModeArg;
  gammaMode = gammaModeArg;
  luminance = luminanceArg;
  const int recordCount = lensCount == 25 ? 25 : kOtherLayoutRecords;

  BuildToneCurves(mergeMode, gammaMode, luminance);
  BuildToneDecode();
  BuildLensTypeShading(lensType);
  BuildWhiteBalance(records, lensType);

  if (records && lensCount == 25) {
    const TagCameraVignetInfo& r0 = records[0];
    const bool locked =
        r0.vignettingTableB[255] != 0 || r0.vignettingTableG[255] != 0 || r0.vignettingTableR[255] != 0;
    if (VignetTableCalibrated(r0) && !locked) BuildLensShading(records);
  }
  BuildVignetting(records, recordCount);
  BuildRadiusMaps();
}

void StitchTables::BuildWhiteBalance(const TagCameraVignetInfo* records, int lensType) {
  if (lensType < 11) {
    whiteBalance[0] = whiteBalance[1] = whiteBalance[2] = 1.0;
  } else if (lensType == 11) {
    whiteBalance[0] = 1.040896, whiteBalance[1] = 1.0, whiteBalance[2] = 0.893688;
  } else {
    whiteBalance[0] = 1.022314, whiteBalance[1] = 1.0, whiteBalance[2] = 0.97951;
  }
  if (!records) return;
  // Point 63 of lens 0's curves carries the camera's white-balance gains.
  double wb[3];
  for (int c = 0; c < 3; ++c) {
    wb[c] = records[0].CurveValue(c, 63);
    if (!(wb[c] >= 0.799999 && wb[c] <= 1.250001)) return;
  }
  whiteBalance[0] *= wb[0];
  whiteBalance[1] = wb[1];
  whiteBalance[2] *= wb[2];
}

void StitchTables::BuildVignetting(const TagCameraVignetInfo* records, int recordCount) {
  vignetStartMean[0] = vignetStartMean[1] = vignetStartMean[2] = 0.0;
  for (int lens = 0; lens < recordCount; ++lens) {
    const TagCameraVignetInfo* r = records ? &records[lens] : nullptr;
    const int n = r ? r->vignettingNum : 0;
    const bool calibrated = r && VignetTableCalibrated(*r);
    for (int c = 0; c < 3; ++c) {
      int32_t* curve = vignetCurve[c][lens];
      if (UsableCurvePointCount(n)) {
        for (int t = 0; t < kVignetCurveSize; ++t) {
          const double rho = std::fmin(t / 65536.0, 1.0);
          int j = static_cast<int>(rho * (n - 1));
          if (j > n - 2) j = n - 2;
          const double f = (rho - static_cast<double>(j) / (n - 1)) * (n - 1);
          const double v = r->CurveValue(c, j) * (1 - f) + r->CurveValue(c, j + 1) * f;
          curve[t] = ToInt32(v * kQ20 + 0.5);
        }
        vignetStartMean[c] += r->CurveValue(c, 0);
      } else {
        for (int t = 0; t < kVignetCurveSize; ++t) curve[t] = static_cast<int32_t>(kQ20);
        vignetStartMean[c] += 1.0;
      }

      int32_t* grid = vignetGrid[c][lens];
      const int16_t* table = !r ? nullptr
                             : c == 0 ? r->vignettingTableB
                             : c == 1 ? r->vignettingTableG
                                      : r->vignettingTableR;
      for (int p = 0; p < kVignetGridPoints; ++p) grid[p] = 65536 + (calibrated ? table[p] : 0);
    }
  }
  for (double& m : vignetStartMean) m /= recordCount;
}

void StitchTables::BuildRadiusMaps() {
  radiusMapPreview.reset();
  radiusMapFull.reset();
  const LensModel* model = LensModel::Instance();
  const int w = model->PaddedWidth() / 2, h = model->PaddedHeight() / 2;
  struct Map {
    std::unique_ptr<uint16_t[]>& data;
    int w, h;
  } maps[2] = {{radiusMapPreview, w, h}, {radiusMapFull, 2 * w, 2 * h}};
  for (Map& m : maps) {
    m.data.reset(new uint16_t[static_cast<size_t>(m.w > 0 ? m.w : 0) * (m.h > 0 ? m.h : 0)]);
    if (m.w < 2 || m.h < 2) continue;
    const double diagonal = std::sqrt((m.w - 0.5) * (m.w - 0.5) + (m.h - 0.5) * (m.h - 0.5));
    uint16_t* out = m.data.get();
    for (int y = 0; y < m.h; ++y) {
      for (int x = 0; x < m.w; ++x) {
        const double r = std::sqrt((x + 0.5) * (x + 0.5) + (y + 0.5) * (y + 0.5)) * 65536 / diagonal + 0.5;
        *out++ = static_cast<uint16_t>(r >= 65535 ? 65535 : static_cast<int>(r));
      }
    }
  }
}
