// The matching workspace of one lens image: intrinsics, position on the camera
// body and aim, the overlapping images, a three-level pyramid of the preview,
// the feature tracks of the current level, two coarse depth grids and the
// image's match results, with the geometry that goes between pyramid pixels,
// lens rays, world directions and world points.
//
// Coordinates:
// - level pixel (x, y) of level L: column and row of that level's array (rows
//   top first); level L is the preview reduced 2^(3 - L) times (8, 4, 2);
// - normalised image: origin at the image centre, one unit = the half
//   diagonal of the preview, y growing downwards; includes the centre offset;
// - ideal: normalised with the centre offset removed and the distortion
//   undone; the ray of the ideal point (a, b) is (a, b, focal);
// - world: the camera body's frame, lengths in the unit of the lens radius.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "stitch/core/LensPose.h"
#include "stitch/core/LensProjection.h"
#include "stitch/engine/CameraLayout.h"
#include "stitch/engine/MatchResults.h"
#include "stitch/engine/TrackObservation.h"

class ScratchBufferPool;
struct FeatureTrack;
struct TrigTableRef;
class TrigTables;

class MatchImage {
public:
  static constexpr int kLevels = 3;
  static constexpr int kCoarseRows = 38;
  static constexpr int kCoarseColumns = 50;
  static constexpr size_t kReservedResults = 500;
  // A coarse cell not yet measured (four units in the last place below the
  // largest double); readers treat any value of kUnsetLimit or more as unset.
  static const double kUnset;
  static constexpr double kUnsetLimit = 100000;

  // Empty workspace bound to the matcher's scratch pool; index -1.
  explicit MatchImage(ScratchBufferPool* pool);
  ~MatchImage();
  MatchImage(const MatchImage&) = delete;
  MatchImage& operator=(const MatchImage&) = delete;

  // Once per job: index, preview size, nominal lens position, aim (yaw, polar,
  // tilt), centre offset and focal value; allocates the pyramid levels.
  void Init(int imageIndex, int width, int height, const LensPosition& lensPosition, const double aim[3],
            const double centreOffset[2], double focalValue);
  // Appends `other` to the neighbour list (duplicates are kept).
  void AddNeighbour(MatchImage* other);
  // Rebuilds the three pyramid levels from the padded 8-bit preview plane
  // (LensModel margins around the image area).
  void BuildPyramid(const uint8_t* pixels);
  // Band strip of the column layouts: a fresh buffer of `size` bytes in slot
  // 0 or 1 (the old one is freed); a negative size throws std::bad_alloc.
  void AllocateBand(int slot, int32_t size);
  void FreeBand(int slot);
  // Frees the pyramid and band buffers and empties the track list.
  void FreeBuffers();

  int LevelWidth(int level) const { return projection.width >> (3 - level); }
  int LevelHeight(int level) const { return projection.height >> (3 - level); }
  const uint8_t* Level(int level) const { return pyramid[level].get(); }
  // The linear light (ColourMetricTables::linearOfCode) of every pixel of a
  // level, made with the pyramid; null before it is built.
  const uint16_t* LinearLevel(int level) const { return linearPyramid[level].get(); }

  // Level pixel <-> normalised image point.
  void LevelToImage(int level, double x, double y, double normalised[2]) const;
  void ImageToLevel(int level, const double normalised[2], double* x, double* y) const;

  // Normalised image point -> ideal point (inverse polynomial).
  void ImageToIdeal(const double normalised[2], double ideal[2]) const;
  // Ideal point -> normalised image point (radial table, built when needed).
  void IdealToImage(const double ideal[2], double normalised[2]);
  // Ideal point -> world direction, not normalised: its length is
  // |(a, b, f)| / f. The ray (0, 0) is the aim direction.
  void RayToWorld(const double ideal[2], double world[3]) const;
  // Point at distance*cosine*|ray| from the lens centre along the ray; with
  // cosine = f / |(a, b, f)| the point at Euclidean `distance`.
  void PointOnRay(const double ideal[2], double distance, double cosine, double point[3]) const;
  // World direction -> ideal point (inverse rotation, divided by depth).
  void WorldToIdeal(const double direction[3], double ideal[2]) const;
  // World point -> ideal point, seen from the lens centre.
  void PointToIdeal(const double point[3], double ideal[2]) const;
  // World point -> normalised image point.
  void ProjectPoint(const double point[3], double normalised[2]);
  // Component of a world direction along the aim: positive for directions
  // in front of the lens (the depth that WorldToIdeal divides by).
  double AxisDepth(const double direction[3]) const;

  // Feature cells of a level (FeatureDetection.cpp): replaces the track list
  // with tracks of the textured cells that a neighbour can see. Mode 0 ranks
  // cells by their total texture score, 1 by the total and then by the score
  // across the parallax directions, 2 or more by the latter only.
  void DetectFeatures(int level, int mode);
  // Adds to every track of the level one observation per neighbour that can
  // see it and whose warped patch is textured enough.
  void MatchNeighbours(int level);

  // The two steps above split into the work on this image alone and the
  // records taken from the shared scratch pool, so that several images can
  // do the first part at once (their neighbours' radial tables built and the
  // colour metric tables created beforehand) and hand the records out in
  // image order afterwards.
  struct FeatureCell {
    int32_t column, row;
    int32_t neighbourMask;
  };
  // A neighbour's warped patch of a track that passed the texture test, in
  // an observation laid out on the stack (`laidOut` false when its window
  // is not usable).
  struct NeighbourPatch {
    FeatureTrack* track;
    bool laidOut;
    TrackObservation observation;
  };
  // The selected cells of a level, rows outer and columns inner; empties the
  // track list and sets the level geometry.
  std::vector<FeatureCell> FindFeatureCells(int level, int mode);
  // A pool track per cell, appended to the track list in the cells' order.
  void AddTracks(int level, const std::vector<FeatureCell>& cells);
  // Every textured patch of every track of the level and each neighbour
  // that sees it: tracks in grid order, neighbours in list order.
  std::vector<NeighbourPatch> CutNeighbourPatches(int level);
  // Pool observations of the patches, in their order, at most eight per track.
  void AddObservations(const std::vector<NeighbourPatch>& patches);
  // Level size and track grid of `level` into the level geometry.
  void SetLevelGeometry(int level);

  const TrigTables* trigTables = nullptr;
  TrigTableRef* firstRef = nullptr;
  TrigTableRef* secondRef = nullptr;
  ScratchBufferPool* scratchPool = nullptr;
  int32_t index = -1;
  LensProjection projection;
  LensPosition position;
  double centre[3] = {};
  LensOrientation orientation;
  std::unique_ptr<uint8_t[]> pyramid[kLevels];
  std::unique_ptr<uint16_t[]> linearPyramid[kLevels];
  std::vector<MatchImage*> neighbours;
  std::vector<FeatureTrack*> tracks;
  int32_t levelWidth = 0, levelHeight = 0;
  int32_t trackColumns = 0, trackRows = 0;
  double coarseDepth[kCoarseRows][kCoarseColumns];
  double coarseWeight[kCoarseRows][kCoarseColumns];
  std::vector<MatchPoint> points;
  std::vector<MatchShift> shifts;
  std::unique_ptr<uint8_t[]> bands[2];

private:
  void ResetCoarseGrids();
};
