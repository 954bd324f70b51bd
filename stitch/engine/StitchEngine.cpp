#include "stitch/engine/StitchEngine.h"

#include <algorithm>
#include <cstring>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/RawFileReader.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/LensPoseBuilder.h"
#include "stitch/engine/ParallaxEstimator.h"
#include "stitch/seams/ColourMetricTables.h"
#include "stitch/seams/SeamSearch.h"
#include "stitch/seams/StitchTables.h"

namespace {

constexpr int kLensCount25 = 25;
constexpr int kWithNadirImage = 31;

void WriteStage(int stage) { StitchStatus::Instance()->WriteStatusByte(kStatusStage, stage); }

}  // namespace

StitchEngine::StitchEngine()
    : trigTables(TrigTables::Instance()),
      trigRefA(TrigTableRef::First()),
      trigRefB(TrigTableRef::Second()),
      rawHeader(),
      renderer(&cellGrid, &lensPoses, &lensGeometries, &rawHeader) {}

StitchEngine::~StitchEngine() { ReleaseLenses(); }

bool StitchEngine::CancelRequested() {
  const StitchContext* context = StitchContext::Existing();
  return context && context->reader && context->reader->CancelRequested();
}

void StitchEngine::Setup(const TagRawImageInfo& header, const TagCameraConfInfo* calibration) {
  std::memcpy(&rawHeader, &header, sizeof rawHeader);
  matcher = std::make_unique<FeatureMatcher>();
  matcher->Setup(calibration);
  const int lensCount = StitchTables::Instance()->lensCount;
  for (int i = 0; i < lensCount; ++i) lensGeometries.push_back(std::make_unique<LensGeometry>(i));
}

void StitchEngine::AddPreview(int lens, const unsigned char* pixels) {
  if (matcher) matcher->AddImage(lens, pixels);
}

void StitchEngine::AddPreviewSecondPass(int lens, const unsigned char* pixels) {
  if (lensGeometries.size() == kLensCount25) return;
  // Hook of the 30- and 31-image layouts: FeatureMatcher::AddImageSecondPass
  // (lens, pixels); a rejected nadir image shortens lensGeometries to 30.
  (void)lens;
  (void)pixels;
}

void StitchEngine::ReleaseLenses() {
  // The poses point into the geometries' projections: poses first.
  lensPoses.clear();
  lensGeometries.clear();
  FreeMatcher();
}

int StitchEngine::Run(int threads) {
  BuildColourTable();
  if (lensGeometries.size() == kWithNadirImage) PlaceNadirImage();
  RefineMatches();
  WriteStage(5);
  if (CancelRequested()) {
    FreeMatcher();
    ColourMetricTables::Free();
    return -100;
  }

  InitLensGeometry();
  WriteStage(6);
  BuildLensPoses();
  WriteStage(7);
  EstimateParallax();
  if (const auto& watch = TestHooks().parallaxEstimated) watch(*this);
  WriteStage(8);
  FreeMatcher();
  ColourMetricTables::Free();
  WriteStage(9);

  SampleLensCells();
  WriteStage(10);
  if (CancelRequested()) return -100;

  BalanceExposure();
  WriteStage(15);
  if (CancelRequested()) return -100;

  FindSeams();
  WriteStage(16);
  CorrectColour();
  FreeSeamTables();
  WriteStage(17);
  if (CancelRequested()) {
    ReleaseGridBuffers();
    return -100;
  }

  const int result = Render(threads);
  if (result >= 0)
    WriteStage(21);
  else
    StitchStatus::Instance()->WriteStatusByte(kStatusError, -result);
  ReleaseGridBuffers();
  return result;
}

int StitchEngine::Render(int threads) {
  const int built = renderer.BuildPyramid(threads);
  if (built < 0) return built;
  return renderer.RenderFullRes(threads);
}

void StitchEngine::BuildColourTable() {
  StitchTables& tables = *StitchTables::Instance();
  StitchContext& context = *StitchContext::Instance();
  int32_t* table = &tables.colourTable[0][0];
  if (context.templateMode == 5) {
    std::copy(context.stitchTemplate.colorTable, context.stitchTemplate.colorTable + StitchTemplate::kColorTableEntries,
              table);
    return;
  }
  SampleColourClusters();
  for (int i = 0; i < StitchTemplate::kColorTableEntries; ++i) context.SetColorTableEntry(i, table[i]);
}

// Empty steps: each is replaced by its stage.
void StitchEngine::SampleColourClusters() {}
void StitchEngine::PlaceNadirImage() {}

// Stage 5: features matched between every lens and its neighbours, ending in
// each lens's depth points and shift measurements.
void StitchEngine::RefineMatches() {
  if (matcher) matcher->RefineMatches();
}

void StitchEngine::InitLensGeometry() {
  if (matcher) LensPoseBuilder::InitLensGeometry(*matcher, lensGeometries);
}

void StitchEngine::BuildLensPoses() { LensPoseBuilder::BuildLensPoses(lensGeometries, cellGrid, lensPoses); }

void StitchEngine::EstimateParallax() {
  if (matcher && !lensGeometries.empty())
    ParallaxEstimator(cellGrid, lensPoses, lensGeometries.front()->positionRadius).Run(*matcher);
}

void StitchEngine::FreeMatcher() { matcher.reset(); }

void StitchEngine::SampleLensCells() {}

void StitchEngine::BalanceExposure() {
  // The exposure balance writes its own three steps.
  WriteStage(11);
  WriteStage(12);
  WriteStage(13);
}

void StitchEngine::FindSeams() {}
void StitchEngine::CorrectColour() {}
void StitchEngine::ReleaseGridBuffers() {}
