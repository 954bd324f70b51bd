// The job's colour table block: tone curve and its inverse, lens shading and
// vignetting tables, white balance, chroma maps, radius maps and the colour
// table of the engine. One block per job (a process-wide singleton): the job
// set-up creates it, BuildColourCurves fills it before the decode pool starts,
// every colour stage reads it directly, and the job's release frees it.
//
// Units: linear light on a 20-bit scale (full scale 2^20); tone codes of
// 16 bits (0 .. 65280 produced); Q16 gains are gain x 65536, Q20 gains x 2^20.
// Colours are numbered blue 0, green 1, red 2.
#pragma once

#include <cstdint>
#include <memory>

struct TagCameraVignetInfo;

struct StitchTables {
  static constexpr int kToneCodeMax = 65280;
  static constexpr int kLinearSize = 1 << 20;     // linear light 0 .. 2^20 - 1
  static constexpr int kLinearWideSize = 1 << 21; // up to twice full scale
  static constexpr int kShadingSize = 65536;      // Q15 radius
  static constexpr int kChromaSize = 512;
  static constexpr int kVignetLenses = 25;
  static constexpr int kVignetCurveSize = 65536;  // Q16 radius
  static constexpr int kVignetGridSize = 256;
  static constexpr int kVignetGridPoints = 221;   // 13 rows x 17 columns
  static constexpr int kVignetProbe[3] = {0, 110, 220};  // grid points whose green or red entry marks a calibrated table

  int32_t lensCount = 25;
  // Radial gain minus 1.0 (Q16) per colour at a Q15 radius; larger radii read as 1.0.
  uint16_t lensTypeShading[3][kShadingSize] = {};
  // Linear light to tone code, at most 65280.
  uint16_t toneEncode[kLinearSize] = {};
  // Linear light up to twice full scale to tone code, not capped.
  int32_t toneEncodeWide[kLinearWideSize] = {};
  // Tone code to the mean linear light of that code, at least 1.
  int32_t toneDecode[65536] = {};
  // Linear light to tone code after the brightness knee, at most 65280.
  uint16_t toneEncodeBright[kLinearSize] = {};
  // Chroma remapping, [y][x] at chroma ((index - 256) / 256); value 64 x grid position + 16384.
  uint16_t chromaMapX[kChromaSize][kChromaSize] = {};
  uint16_t chromaMapY[kChromaSize][kChromaSize] = {};
  // Q20 vignetting gain per colour and lens record at a Q16 radius (65536 = image corner).
  int32_t vignetCurve[3][kVignetLenses][kVignetCurveSize] = {};
  // Q16 gain per colour and lens record on the 13 x 17 grid (points 0 .. 220).
  int32_t vignetGrid[3][kVignetLenses][kVignetGridSize] = {};
  // Mean over the lens records of vignetting curve point 0, per colour.
  double vignetStartMean[3] = {};
  double whiteBalance[3] = {};
  // Distance of each pixel centre of a quarter image from the quarter's corner,
  // 65536 = quarter diagonal, at most 65535: the quarter of the lens model's
  // padded preview frame (612 rows of 816) and of the full-size frame (1224 rows of 1632).
  std::unique_ptr<uint16_t[]> radiusMapPreview;
  std::unique_ptr<uint16_t[]> radiusMapFull;
  int32_t mergeMode = 1;
  int32_t gammaMode = 1;
  double luminance = 0.0;
  // Q14 shading strengths: row = high byte of a chroma ratio, column = high byte of a tone luma.
  // Filled by the engine's colour table stage.
  int32_t colourTable[256][256] = {};

  StitchTables() = default;
  StitchTables(const StitchTables&) = delete;
  StitchTables& operator=(const StitchTables&) = delete;

  // The job's block, created with its defaults (lens count 25, merge mode 1,
  // gamma mode 1, everything else zero) when there is none.
  static StitchTables* Instance();
  // The job's block, or null when there is none.
  static StitchTables* Existing();
  // Frees the job's block with its radius maps; the next Instance starts afresh.
  static void Free();

  // Fills every table but the chroma maps and the colour table for one job.
  // records: the capture's vignetting records, 25 for 25-lens cameras, else 3
  // (one per camera row); for 25 lenses their grid tables may be rewritten
  // (BuildLensShading). lensType is lens 0's lens type.
  void BuildColourCurves(int lensCount, int mergeMode, int gammaMode, TagCameraVignetInfo* records, int lensType,
                         double luminance);
  // Rewrites grid points 0 .. 220 of the three grid tables of all 25 records so
  // that the lenses' mean shading follows the camera's target falloff.
  static void BuildLensShading(TagCameraVignetInfo* records);
  // Rebuilds chromaMapX and chromaMapY: the identity for count < 1, else
  // chromas near the count points (xs[n], ys[n]) in -1 .. 1 are drawn towards
  // them; reach sets the radius of influence.
  void ApplyStoredChroma(const double* xs, const double* ys, int count, int reach);
  // The radial shading tables of a lens type (the contents of
  // lensTypeShading for that type).
  static void FillLensTypeShading(int lensType, uint16_t (*out)[kShadingSize]);

private:
  void BuildToneCurves(int mergeMode, int gammaMode, double luminance);
  void BuildToneDecode();
  void BuildLensTypeShading(int lensType);
  void BuildWhiteBalance(const TagCameraVignetInfo* records, int lensType);
  void BuildVignetting(const TagCameraVignetInfo* records, int recordCount);
  void BuildRadiusMaps();
};

static_assert(sizeof(StitchTables) == 34286680, "table block layout");
