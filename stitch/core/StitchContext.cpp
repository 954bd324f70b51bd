/*
 * Keeps one process-wide record of job settings and stage results. Setters bring many inputs into
 * range before storing them, and some also mirror the value into stitchTemplate, so that a saved
 * template can repeat the stitch, or publish it through RunningJob. Level angles arrive as scaled
 * integers and are held as sines and cosines, ready for use. The lock covers creating, finding and
 * freeing the instance, not its fields, so field access relies on the single writing thread.
 * Loading a template replaces the template block alone; live fields derived from it must be
 * restored separately.
 */
#include "stitch/core/StitchContext.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "stitch/core/RunningJob.h"

namespace {

std::mutex gInstanceLock;
StitchContext* gInstance = nullptr;

constexpr double kPi = 3.14159265358979323846;
constexpr int kLowLensTypeMatrix[3][3] = {{-3, -120, 379}, {-53, 438, -129}, {440, -143, -41}};
constexpr int kHighLensTypeMatrix[3][3] = {{-20, -105, 381}, {-73, 474, -145}, {492, -204, -32}};

template <typename T>
T Clamp(T v, T lo, T hi) {
  return std::min(std::max(v, lo), hi);
}

}  // namespace

// The returned pointer stays valid until Free; a call after that builds a new context with default
// settings.
StitchContext* StitchContext::Instance() {
  std::lock_guard<std::mutex> guard(gInstanceLock);
  if (!gInstance) gInstance = new StitchContext();
  return gInstance;
}

StitchContext* StitchContext::Existing() {
  std::lock_guard<std::mutex> guard(gInstanceLock);
  return gInstance;
}

void StitchContext::Free() {
  std::lock_guard<std::mutex> guard(gInstanceLock);
  delete gInstance;
  gInstance = nullptr;
}

StitchContext::StitchContext() { SetDefaults(); }

StitchContext::~StitchContext() = default;

// Also wipes stitchTemplate, so call it before anything that fills the template.
void StitchContext::SetDefaults() {
  tileSizeLog2 = 8;
  levelExponent = 28;
  outputFormat = 0;
  std::memset(&panoRange, 0, sizeof panoRange);
  outputVariant = 0;
  colorParity = 1;
  colorLayout = 0;
  extendMode = 0;
  jpgTypeFlag = 0;
  quality = 80;
  logoAngle = -1.0;
  logoSize = 0;
  logoData = nullptr;
  levelSinA = 0.0;
  levelCosA = 1.0;
  levelSinB = 0.0;
  levelCosB = 1.0;
  compassAngle = 0.0;
  levelAnglesSet = 0;
  depthMode = 0;
  panoInfoFlag = 0;
  wbMode = 0;
  outputPath.clear();
  outputDir.clear();
  captureName.clear();
  wbGains[0] = wbGains[1] = wbGains[2] = 1.0;
  reservedValue = 1.0;
  contrast = 1.25;
  std::memset(colorModel, 0, sizeof colorModel);
  // 16384 is 1.0 in Q14, so the colour gains start neutral.
  colorGains[0] = colorGains[1] = colorGains[2] = 16384;
  panoInfoKind = 1;
  reservedBlockLength = 1024;
  templateMode = 0;
  templatePath.clear();
  std::memset(static_cast<void*>(&stitchTemplate), 0, sizeof stitchTemplate);
  // Goes through the setter so that lensType and colorMatrix start as a matching pair.
  SetLensType(10);
  std::memset(&nadirPose, 0, sizeof nadirPose);
  reader = nullptr;
}

// Two sizes exist: 9 or more gives 9 (512), anything lower gives 8 (256).
void StitchContext::SetTileSizeLog2(int a) { tileSizeLog2 = a >= 9 ? 9 : 8; }

void StitchContext::SetLevelExponent(int a) { levelExponent = Clamp(a, 20, 29); }

void StitchContext::SetLensType(int type) {
  lensType = type;
  // Type 10 still takes the low matrix; 11 is the first to take the high one.
  std::memcpy(colorMatrix, type <= 10 ? kLowLensTypeMatrix : kHighLensTypeMatrix, sizeof colorMatrix);
}

void StitchContext::SetOutputFormat(int format) { outputFormat = Clamp(format, 0, 3); }

void StitchContext::SetPanoRangeInfo(const TagPanoRangeInfo& range) { panoRange = range; }

void StitchContext::SetOutputVariant(int variant) {
  outputVariant = Clamp(variant, 0, 6);
  // Publishes the clamped value, so RunningJob and the context agree: a request for 9 is published
  // as 6.
  RunningJob::PublishOutputVariant(outputVariant);
}

// Splits m into a parity and a layout. The lens count must be published first, because it decides
// the offset of 4 and the layout is not recomputed later. With another count than kOriLensCount, m
// = 5 gives parity 1 and layout 2 + 4 = 6; m = 18 gives 9 - 13 + 4 = 0.
void StitchContext::SetColorMode(int m) {
  colorParity = m % 2;
  int b = m < 18 ? m / 2 : m / 2 - 13;
  if (RunningJob::LensCount() != kOriLensCount) b += 4;
  colorLayout = Clamp(b, 0, 8);
}

void StitchContext::SetExtendMode(int mode) { extendMode = Clamp(mode, 0, 2); }

void StitchContext::SetJpgTypeFlag(int type) { jpgTypeFlag = type > 0 ? 1 : 0; }

void StitchContext::SetQuality(int q) { quality = Clamp(q, 70, 100); }

void StitchContext::SetLogoAngle(double angle) {
  // NaN compares false both ways: it becomes "no logo".
  logoAngle = angle >= -1.0 ? std::min(angle, 1.5708) : -1.0;
}

// Keeps the pointer without copying, so the image bytes must outlive their use through logoData.
void StitchContext::SetLogoImage(int size, const unsigned char* data) {
  logoSize = size;
  logoData = data;
}

void StitchContext::SetLevelAngles(int a, int b, int compass) {
  SetLevelAngles2(a, b);
  // The compass comes in hundredths of a degree: 9000 becomes pi / 2.
  compassAngle = compass * kPi / 18000.0;
  levelAnglesSet = (a != 0 || b != 0 || compass != 0) ? 1 : 0;
  stitchTemplate.levelAngles[2] = compass;
}

// Angles are in units of 1e-8 rad, so 100000000 is 1 rad. Leaves the compass and levelAnglesSet as
// they were, unlike SetLevelAngles.
void StitchContext::SetLevelAngles2(int a, int b) {
  levelSinA = std::sin(a * 1e-8);
  levelCosA = std::cos(a * 1e-8);
  levelSinB = std::sin(b * 1e-8);
  levelCosB = std::cos(b * 1e-8);
  stitchTemplate.levelAngles[0] = a;
  stitchTemplate.levelAngles[1] = b;
}

// Recomputes the live sines and cosines from the angles found by horizon levelling, not from the
// requested levelAngles. Needed after LoadTemplate, which copies the block without updating these
// fields.
void StitchContext::RestoreLevelAngles() {
  const double a = stitchTemplate.levelledAngles[0] * 1e-8;
  const double b = stitchTemplate.levelledAngles[1] * 1e-8;
  levelSinA = std::sin(a);
  levelCosA = std::cos(a);
  levelSinB = std::sin(b);
  levelCosB = std::cos(b);
}

void StitchContext::Set3DMode(uint8_t on) {
  // The context keeps the byte as given, while RunningJob gets it reduced to on or off.
  depthMode = on;
  RunningJob::PublishDepthMode(on != 0);
}

void StitchContext::SetPanoInfoFlag(uint8_t flag) { panoInfoFlag = flag; }

void StitchContext::SetWbMode(int mode) { wbMode = mode; }

// A null path becomes an empty string, since std::string must not be assigned a null pointer.
void StitchContext::SetOutputPath(const char* path) { outputPath = path ? path : ""; }

void StitchContext::SetOutputDir(const char* dir) { outputDir = dir ? dir : ""; }

void StitchContext::SetCaptureName(const char* name) { captureName = name ? name : ""; }

// Limits each gain to 0.5 .. 2.0: 3.0 becomes 2.0 and 0.1 becomes 0.5.
void StitchContext::SetWhiteBalance(double b, double g, double r) {
  const double gains[3] = {b, g, r};
  for (int i = 0; i < 3; ++i) {
    // NaN compares false both ways: it becomes the neutral gain.
    wbGains[i] = gains[i] >= 0.5 ? std::min(gains[i], 2.0) : (gains[i] < 0.5 ? 0.5 : 1.0);
  }
}

void StitchContext::SetReservedValue(double value) { reservedValue = value; }

void StitchContext::SetContrast(double value) { contrast = value; }

// Writes the live gains and their template copy together so that the two cannot drift apart.
void StitchContext::SetColorGains(int b, int g, int r) {
  colorGains[0] = stitchTemplate.templateLensGains[0] = b;
  colorGains[1] = stitchTemplate.templateLensGains[1] = g;
  colorGains[2] = stitchTemplate.templateLensGains[2] = r;
}

void StitchContext::SetReservedBlock(int kind, int length) {
  panoInfoKind = kind;
  reservedBlockLength = Clamp(length, 0, 1048576);
}

void StitchContext::SetLensOrder(int n, const int* order) {
  if (n <= 0 || !order) return;
  // Grows by half again to spare later resizes: n = 30 makes 45 entries. The array never shrinks
  // here, so its capacity is not the number of lenses last set.
  if (static_cast<int>(lensOrder.size()) < n) lensOrder.resize(static_cast<size_t>(n + n / 2));
  std::fill(lensOrder.begin(), lensOrder.begin() + n, uint16_t{0xFFFF});
  // The cast keeps the low 16 bits, so an order of -1 is stored as 0xFFFF.
  for (int i = 0; i < n; ++i) lensOrder[i] = static_cast<uint16_t>(order[i]);
}

void StitchContext::SetReader(RawFileReader* r) { reader = r; }

void StitchContext::SetTemplate(int mode, const char* path) {
  templateMode = mode;
  templatePath = path ? path : "";
}

// Copies the block unchecked; IsUsable is the check, and LoadTemplateFile applies it. The live
// colour gains, level sines and nadir pose keep their values.
void StitchContext::LoadTemplate(const StitchTemplate& block) {
  std::memcpy(static_cast<void*>(&stitchTemplate), &block, sizeof stitchTemplate);
}

void StitchContext::SetColorTableEntry(int index, int value) {
  if (index >= 0 && index < StitchTemplate::kColorTableEntries) stitchTemplate.colorTable[index] = value;
}

void StitchContext::SetBalancePair(int lens, int b, int g, int r) {
  if (lens < 0 || lens >= StitchTemplate::kMaxGainLenses) return;
  stitchTemplate.lensGainRecords[lens][0] = b;
  stitchTemplate.lensGainRecords[lens][1] = g;
  stitchTemplate.lensGainRecords[lens][2] = r;
}

void StitchContext::SetBalanceValue(int lens, uint8_t flag) {
  // Flags have 36 slots but gain records 32, so lens 33 can hold a flag and no gains.
  if (lens >= 0 && lens < StitchTemplate::kMaxFlagLenses) stitchTemplate.lensFlags[lens] = flag;
}

void StitchContext::SetColorModelArrays(const double* cbPerY, const double* crPerY, int n) {
  n = Clamp(n, 0, StitchTemplate::kMaxCastPoints);
  // Missing arrays leave the earlier points and count in place. With n = 0 the pointers are not
  // read and the count becomes 0.
  if (n > 0 && (!cbPerY || !crPerY)) return;
  for (int i = 0; i < n; ++i) {
    stitchTemplate.colorCastPointsA[i] = cbPerY[i];
    stitchTemplate.colorCastPointsB[i] = crPerY[i];
  }
  stitchTemplate.colorCastPointCount = n;
}

void StitchContext::SetBandYawStep(int index, double step) {
  if (index >= 0 && index < StitchTemplate::kBandYawSteps) stitchTemplate.bandYawSteps[index] = step;
}

// Sets the live pose alone; the template's copy changes through SetTemplateNadirPose.
void StitchContext::SetNadirPose(const NadirPose& pose) { nadirPose = pose; }

void StitchContext::SetTemplateNadirPose(const NadirPose& pose) { stitchTemplate.SetNadirPose(pose); }

// The source must hold the full 2112 x 257 values. They go to the template copy, not to the live
// colorModel.
void StitchContext::SetColorModelBlock(const uint16_t* block) {
  if (block) std::memcpy(stitchTemplate.colorModelCopy, block, sizeof stitchTemplate.colorModelCopy);
}
