// The stitching engine of one job: takes the capture header and calibration
// records, each lens's preview as soon as it is decoded, and then runs the
// stitch stages in a fixed order on the job driver's thread, writing each
// stage's status code and checking for a cancel between groups of stages.
//
// Each stage is one method below.
#pragma once

#include <memory>
#include <vector>

#include "stitch/core/OriRecords.h"
#include "stitch/engine/FeatureMatcher.h"
#include "stitch/engine/LensGeometry.h"
#include "stitch/engine/LensPoseRecord.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/render/PanoRenderer.h"
#include "stitch/seams/LensGainSolver.h"

struct TrigTableRef;
class TrigTables;
class WorkerTeam;

class StitchEngine {
public:
  // Run's result when the lens estimates give no geometry (a value that is
  // not finite, or a lens angle that gives no cell grid).
  static constexpr int kNoLensGeometry = -9;

  // Binds the trigonometric tables (created when missing) and builds the
  // empty lists and the renderer.
  StitchEngine();
  ~StitchEngine();
  StitchEngine(const StitchEngine&) = delete;
  StitchEngine& operator=(const StitchEngine&) = delete;

  // Copies the shot header, makes the feature matcher from the calibration
  // records and one LensGeometry per lens of the job's colour table block.
  void Setup(const TagRawImageInfo& header, const TagCameraConfInfo* calibration);
  // Plane 1 (green, 1632 x 1224 bytes, rows bottom-up) of lens `lens`'s
  // preview, in lens order: the matcher builds the lens's pyramid. The pixels
  // stay in the LensImageStore; the engine keeps no copy.
  void AddPreview(int lens, const unsigned char* pixels);
  // Second pass over every lens of the 30- and 31-image layouts.
  void AddPreviewSecondPass(int lens, const unsigned char* pixels);
  // The nadir image of a 31-image job placed with the nadir pose: the result
  // of FeatureMatcher::AddNadirImage, -1 without an image 30.
  int PlaceNadirImage();

  // The stage sequence: 0 or more on success (the renderer's result), -100
  // on a cancel, kNoLensGeometry, or the renderer's negative result.
  int Run(int threads);

  // Deletes the per-lens objects and the matcher.
  void ReleaseLenses();

  TrigTables* trigTables;
  TrigTableRef* trigRefA;
  TrigTableRef* trigRefB;
  std::vector<std::unique_ptr<LensGeometry>> lensGeometries;  // one per lens
  PanoCellGrid cellGrid;                                      // built with the lens poses
  std::vector<std::unique_ptr<LensPoseRecord>> lensPoses;     // one per lens, on lensGeometries
  TagRawImageInfo rawHeader;
  PanoRenderer renderer;
  std::unique_ptr<FeatureMatcher> matcher;  // from Setup until the parallax stage is done
  LensGainSolver gainSolver;                // filled and emptied by the exposure balance

private:
  // The cancel of the job's reader.
  static bool CancelRequested();

  // Stages, in the order Run calls them.
  void BuildColourTable(WorkerTeam& team);
  void SampleColourClusters(WorkerTeam& team);
  void RefineMatches(WorkerTeam& team);
  bool InitLensGeometry();
  bool BuildLensPoses();
  // Frees what the lens stages made and returns kNoLensGeometry.
  int EndWithoutGeometry();
  void EstimateParallax();
  void FreeMatcher();
  void SampleLensCells(WorkerTeam& team);
  void BalanceExposure(WorkerTeam& team);
  void FindSeams(WorkerTeam& team);
  void CorrectColour(WorkerTeam& team);
  // The cell grid's seam objects and cell buffers and the process-wide seam
  // tables.
  void ReleaseGridBuffers();
  // Builds the pyramid and renders: the renderer's result.
  int Render(int threads, WorkerTeam& team);
};
