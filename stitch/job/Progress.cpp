#include "stitch/job/Progress.h"

#include <algorithm>

#include "stitch/core/RunningJob.h"

namespace {

// Fraction of the plain stitch by stage.
// Each step's share ends exactly on the next step's start value, so that
// rounding never lets the reported progress fall back.
double BaseFraction(int stage, int fed, int done, int seamStep, int n) {
  if (stage <= 2) return 0.0;
  if (stage == 3) return std::min(fed * 0.28 / n, 0.28);
  if (stage == 4) return 0.28;
  if (stage <= 7) return 0.33;
  if (stage <= 9) return 0.36;
  if (stage == 10) return 0.38;
  if (stage == 11) return 0.385;
  if (stage == 12) return 0.40;
  if (stage <= 14) return 0.42;
  if (stage == 15) {
    const int k = seamStep;
    if (k <= 3) return 0.42;
    if (k <= 32) return std::min(0.42 + (k - 3) * 0.12 / (n - 1), 0.54);
    if (k == 33) return 0.54;
    if (k <= 42) return std::min(0.54 + (k - 33) * 0.07 / 9, 0.61);
    return 0.61;
  }
  if (stage == 16) return 0.67;
  if (stage == 17) return 0.69;
  if (stage == 18) return std::min(0.69 + done * 0.29 / n, 0.98);
  if (stage <= 21) return 0.98;
  return 1.0;
}

// Scale below stage 23 and the values of depth stages 23..27 per variant.
struct VariantSteps {
  double scale;
  double steps[5];  // stages 23..27; a negative entry means the end value
  int stepCount;    // entries of steps in use; later stages take the end value
};

double ApplyVariant(double b, int stage, int variant, bool depth) {
  static const VariantSteps kViews = {0.6, {0.63, 0.64, 0.77, 0.82, 0.95}, 5};
  static const VariantSteps kFirstDepth = {0.8, {0.84, 0.88}, 2};
  static const VariantSteps kSecondDepth = {0.53, {0.56, 0.59, 0.85}, 3};
  static const VariantSteps kMesh = {0.48, {0.50, 0.53, 0.81, 0.81, 0.98}, 5};
  static const VariantSteps kPlainDepth = {0.9, {0.93}, 1};

  const VariantSteps* steps = nullptr;
  if (variant == 5 || variant == 6) steps = &kViews;
  else if (variant == 2) steps = &kFirstDepth;
  else if (variant == 1) steps = &kSecondDepth;
  else if (variant == 3 || variant == 4) steps = &kMesh;
  else if (depth) steps = &kPlainDepth;
  if (!steps) return b;

  if (stage < 23) return b * steps->scale;
  const int i = stage - 23;
  if (i < steps->stepCount) return steps->steps[i];
  return stage < 29 ? 0.99 : 1.0;
}

}  // namespace

double ComputeProgressFor(const StatusBlock& block, double def, int lensCount, int outputVariant, bool depthMode) {
  if (LoadStatusByte(&block, kStatusMagic0) != kStatusMagicByte0 ||
      LoadStatusByte(&block, kStatusMagic1) != kStatusMagicByte1)
    return def;
  const int stage = LoadStatusByte(&block, kStatusStage);
  const int fed = LoadStatusByte(&block, kStatusLensesFed);
  const int done = LoadStatusByte(&block, kStatusLensesDone);
  const int seamStep = LoadStatusByte(&block, kStatusSeamStep);
  const double b = BaseFraction(stage, fed, done, seamStep, lensCount);
  return std::max(ApplyVariant(b, stage, outputVariant, depthMode), def);
}

double ComputeProgress(const StatusBlock* block, double def) {
  if (!block) return def;
  return ComputeProgressFor(*block, def, RunningJob::LensCount(), RunningJob::OutputVariant(),
                            RunningJob::DepthMode());
}
