#include "stitch/pipeline/StitchEngine.h"

#include <algorithm>
#include <cstring>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/LensImageStore.h"
#include "stitch/core/LensModel.h"
#include "stitch/core/NadirReprojection.h"
#include "stitch/seams/NadirShading.h"
#include "stitch/core/RawFileReader.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/core/TrigTables.h"
#include "stitch/core/WorkerTeam.h"
#include "stitch/engine/LensPoseBuilder.h"
#include "stitch/engine/ParallaxEstimator.h"
#include "stitch/engine/ColourClusters.h"
#include "stitch/seams/ColourCorrection.h"
#include "stitch/engine/ColourMetricTables.h"
#include "stitch/seams/ExposureBalance.h"
#include "stitch/seams/SeamSearch.h"
#include "stitch/engine/StitchTables.h"

namespace {

constexpr int kLensCount25 = 25;
constexpr int kWithNadirImage = 31;
constexpr int kNadirImage = 30;
constexpr int kReferenceLens = 2;  // bottom row, column 0: the nadir image is read through it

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
  if (lensGeometries.size() == kLensCount25 || !matcher) return;
  matcher->AddImageSecondPass(lens, pixels);
  // A nadir image that could not be placed is dropped for the rest of the job.
  if (lensGeometries.size() == kWithNadirImage && matcher->ImageCount() < kWithNadirImage) lensGeometries.pop_back();
}

void StitchEngine::ReleaseLenses() {
  // The poses point into the geometries' projections: poses first.
  lensPoses.clear();
  lensGeometries.clear();
  FreeMatcher();
}

int StitchEngine::Run(int threads) {
  // The job's helper threads, started once for every parallel loop of the
  // stages.
  WorkerTeam team(threads);
  BuildColourTable(team);
  if (lensGeometries.size() == kWithNadirImage) PlaceNadirImage();
  RefineMatches(team);
  WriteStage(5);
  if (CancelRequested()) {
    FreeMatcher();
    ColourMetricTables::Free();
    return -100;
  }

  // Lens estimates that give no geometry (not finite, no focal length, no
  // grid) end the job with its code rather than in table lookups.
  if (!InitLensGeometry()) return EndWithoutGeometry();
  WriteStage(6);
  if (!BuildLensPoses()) return EndWithoutGeometry();
  WriteStage(7);
  EstimateParallax();
  if (const auto& watch = TestHooks().parallaxEstimated) watch(*this);
  WriteStage(8);
  FreeMatcher();
  ColourMetricTables::Free();
  WriteStage(9);

  SampleLensCells(team);
  WriteStage(10);
  if (const auto& watch = TestHooks().lensCellsSampled) watch(*this);
  if (CancelRequested()) return -100;

  BalanceExposure(team);
  WriteStage(15);
  if (CancelRequested()) return -100;

  FindSeams(team);
  WriteStage(16);
  CorrectColour(team);
  FreeSeamTables();
  WriteStage(17);
  if (const auto& watch = TestHooks().colourCorrected) watch(*this);
  if (CancelRequested()) {
    ReleaseGridBuffers();
    return -100;
  }

  const int result = Render(threads, team);
  if (result >= 0)
    WriteStage(21);
  else
    StitchStatus::Instance()->WriteStatusByte(kStatusError, -result);
  ReleaseGridBuffers();
  return result;
}

int StitchEngine::Render(int threads, WorkerTeam& team) {
  const int built = renderer.BuildPyramid(threads, &team);
  if (built < 0) return built;
  if (const auto& watch = TestHooks().pyramidBuilt) watch(*this);
  return renderer.RenderFullRes(threads, &team);
}

void StitchEngine::BuildColourTable(WorkerTeam& team) {
  StitchTables& tables = *StitchTables::Instance();
  StitchContext& context = *StitchContext::Instance();
  int32_t* table = &tables.colourTable[0][0];
  if (context.templateMode == 5) {
    std::copy(context.stitchTemplate.colorTable, context.stitchTemplate.colorTable + StitchTemplate::kColorTableEntries,
              table);
    return;
  }
  SampleColourClusters(team);
  for (int i = 0; i < StitchTemplate::kColorTableEntries; ++i) context.SetColorTableEntry(i, table[i]);
}

void StitchEngine::SampleColourClusters(WorkerTeam& team) {
  ColourClusters(*StitchTables::Instance()).SampleColourClusters(static_cast<int>(lensGeometries.size()), &team);
}

// The nadir image remapped in the lens image store onto the ground as the
// bottom row sees it, then its pyramid.
int StitchEngine::PlaceNadirImage() {
  if (!matcher || matcher->ImageCount() <= kNadirImage) return -1;
  const LensModel& model = *LensModel::Instance();
  unsigned char* buffer = LensImageStore::Instance()->GetImageBuffer(kNadirImage);
  if (!buffer) return -1;
  NadirLens a, b;
  double position[3];
  matcher->GetLensOrientation(kNadirImage, a.orientation, &a.focal, a.principal);
  matcher->GetLensPosition(kNadirImage, &position[0], &position[1], &position[2]);
  std::copy(position, position + 3, a.position);
  matcher->GetLensOrientation(kReferenceLens, b.orientation, &b.focal, b.principal);
  matcher->GetLensPosition(kReferenceLens, &position[0], &position[1], &position[2]);
  std::copy(position, position + 3, b.position);
  ReprojectNadirImage(buffer, a, b, StitchContext::Instance()->nadirPose, NadirShadingOf(*StitchTables::Instance()));
  return matcher->AddNadirImage(buffer + static_cast<size_t>(model.PaddedWidth()) * model.PaddedHeight());
}

// Stage 5: features matched between every lens and its neighbours, ending in
// each lens's depth points and shift measurements.
void StitchEngine::RefineMatches(WorkerTeam& team) {
  if (matcher) matcher->RefineMatches(team);
}

bool StitchEngine::InitLensGeometry() {
  return !matcher || LensPoseBuilder::InitLensGeometry(*matcher, lensGeometries);
}

bool StitchEngine::BuildLensPoses() { return LensPoseBuilder::BuildLensPoses(lensGeometries, cellGrid, lensPoses); }

int StitchEngine::EndWithoutGeometry() {
  lensPoses.clear();
  cellGrid.FreeCells();
  FreeMatcher();
  ColourMetricTables::Free();
  return kNoLensGeometry;
}

void StitchEngine::EstimateParallax() {
  if (matcher && !lensGeometries.empty())
    ParallaxEstimator(cellGrid, lensPoses, lensGeometries.front()->positionRadius).Run(*matcher);
}

void StitchEngine::FreeMatcher() { matcher.reset(); }

// Stage 10: every lens cell placed in its lens and given the lens's mean
// colour there; the previews are released afterwards. Each lens writes only
// its own cells and statistics, so the lenses run side by side on the team.
void StitchEngine::SampleLensCells(WorkerTeam& team) {
  LensImageStore& store = *LensImageStore::Instance();
  const LensModel& model = *LensModel::Instance();
  const int rowLength = model.PaddedWidth(), planeSize = rowLength * model.PaddedHeight();
  team.For(static_cast<int>(lensPoses.size()), [&](int i) {
    LensPoseRecord& lens = *lensPoses[static_cast<size_t>(i)];
    lens.cellGrid.ProjectAllCells();
    const unsigned char* planes = store.GetImageBuffer(i);
    if (!planes) return;
    lens.cellStats.Sample(planes + rowLength * model.marginY + model.marginX, rowLength, planeSize);
    lens.cellStats.ComputeCellStats();
  });
  store.FreeBuffers();
}

// Status 11 to 13: lens gains, reference colours and correction fields,
// corrected seam previews.
void StitchEngine::BalanceExposure(WorkerTeam& team) {
  ExposureBalance(cellGrid, lensPoses, gainSolver, &team).Run();
}

// Status 15 to 16: every grid cell gets its lens (progress in byte 8), then
// the lens seam previews are released.
void StitchEngine::FindSeams(WorkerTeam& team) {
  if (StitchContext::Instance()->templateMode != 5) {
    const std::vector<int> order = LensOrder(static_cast<int>(lensPoses.size()));
    SeamSearch search(&cellGrid, &lensPoses, order.data());
    search.state.threads = team.Threads();
    search.state.team = &team;
    search.Run();
    if (const auto& watch = TestHooks().seamsFound) watch(*this);
  }
  for (auto& lens : lensPoses) lens->cellStats.FreeImage();
}

// Status 17: colour casts, white balance and the local tone curves.
void StitchEngine::CorrectColour(WorkerTeam& team) {
  std::vector<LensCellGrid*> lenses;
  for (auto& lens : lensPoses) lenses.push_back(&lens->cellGrid);
  ColourCorrection(cellGrid, std::move(lenses), &team).Run();
}
void StitchEngine::ReleaseGridBuffers() {
  cellGrid.FreeSeamObjects();
  cellGrid.FreeCellBuffers();
  FreeSeamTables();
}
