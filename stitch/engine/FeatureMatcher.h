// The engine's matching workspace for one job: one MatchImage per lens image
// placed by the camera layout, with the stored lens aims and the links between
// overlapping images; the decoded previews come in through AddImage. The
// later stages read lens positions, aims and match results back through the
// getters. Used on the job driver's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "stitch/engine/MatchImage.h"
#include "stitch/engine/MatchResults.h"
#include "stitch/engine/MatchWorkTables.h"
#include "stitch/engine/ScratchBufferPool.h"
#include "stitch/engine/ByteImage.h"

struct TagCameraConfInfo;
struct TrigTableRef;
class TrigTables;
class WorkerTeam;

class FeatureMatcher {
public:
  static constexpr int kNadirViewSize = 1200;
  static constexpr int kNadirImageViewSize = 2240;

  FeatureMatcher();
  ~FeatureMatcher();
  FeatureMatcher(const FeatureMatcher&) = delete;
  FeatureMatcher& operator=(const FeatureMatcher&) = delete;

  // Builds the image list of the job's layout (the image count of the job's
  // colour table block) with the stored aims of `records` (one per lens, in
  // lens order) and links overlapping images.
  void Setup(const TagCameraConfInfo* records);
  // The same for a given image count: 25 selects the ring layout, other
  // counts the column layout (31 with the nadir image); counts outside
  // 1 .. 31 build no images.
  void SetupLayout(const TagCameraConfInfo* records, int imageCount);

  // Absolute aims (yaw, polar, tilt), centre offsets and focal values of
  // `imageCount` images from the stored records: 25 records for the 25-image
  // layout, else the 3 of column 0. False, with nothing written, when a record
  // is out of range.
  bool LoadStoredOrientations(double (*orientations)[3], double (*centres)[2], double* focals,
                              const TagCameraConfInfo* records, int imageCount) const;

  // Hands over the padded 8-bit preview plane of image `index` and builds its
  // pyramid. -1 for a negative index, null pixels or an index past the count.
  int AddImage(int index, const uint8_t* pixels);

  // Getters: 0, or -1 for an index out of range (outputs untouched).
  int GetLensPosition(int index, double* yaw, double* polar, double* radius) const;
  int GetLensOrientation(int index, double orientation[3], double* focal, double centreOffset[2]) const;
  int GetPointCount(int index) const;
  int GetShiftCount(int index) const;
  int GetPoint(int index, int i, MatchPoint* point) const;
  int GetShift(int index, int i, MatchShift* shift) const;

  // The matching stage: feature detection, neighbour matching and depth
  // estimation over all images (a coarse pass for 25-image cameras, then
  // level 2), leaving every image's MatchPoint and MatchShift lists. Returns 0.
  // The images' detection and patches and the depth searches of one image's
  // tracks run on up to `threads` threads (on the team's threads); the
  // results are the same on any number.
  int RefineMatches(int threads = 1);
  int RefineMatches(WorkerTeam& team);
  // Steps of RefineMatches (MatchRefinement.cpp).
  void ScoreTracksCoarse(int level, bool wide, WorkerTeam& team);
  // Feature detection and neighbour patches of every matched image, the
  // images at once on the team; their records handed out in image order.
  void DetectFeatures(int level, int mode, WorkerTeam& team);
  void MatchNeighbours(int level, WorkerTeam& team);
  void PrepareTracks(int level);
  void FinishTracks(int level, WorkerTeam& team);
  void CollectImageResults(MatchImage* image);
  // Shift clusters of the pair (a, b) and the residuals they give a's
  // single-view tracks (PairShiftClusters.cpp).
  void CollectPairMatches(MatchImage* a, MatchImage* b);

  // Column-band matching of the column layouts (ColumnBands.cpp). The lookup
  // of strip nodes in a bottom-row image, built by Setup unless the stored
  // steps of a loaded template are used.
  void BuildBandLookup();
  // (Re)fills strip `band` (0 towards lower yaw, 1 towards higher yaw) of
  // image `index` from its padded preview.
  void ResampleBand(int index, int band, const uint8_t* pixels);
  // Measures the yaw step between the columns of two bottom-row images from
  // their facing strips, then frees those strips; nothing when one is missing.
  void MatchBands(int index, int neighbour);
  // The band step of AddImage for bottom-row image `index`; at image 29 the
  // steps are scaled to a full turn and every column's yaw is re-chained.
  void AddColumnBands(int index, const uint8_t* pixels);
  void ChainColumnYaws();

  // Nadir image of the 31-image layouts (NadirViews.cpp). The second pass
  // over the previews: bottom-row images fill the nadir view, image 30 the
  // nadir image view and then the pose search runs; a rejected pose drops
  // image 30. -1 for bad arguments, else 0.
  int AddImageSecondPass(int index, const uint8_t* pixels);
  void ProjectToNadirView(int index, const uint8_t* pixels);
  void ProjectNadirImage(const uint8_t* pixels);
  // Markers of both views, pose search, both views freed, the pose stored in
  // the job context (live and template copy).
  void EstimateNadirPose();
  // Pyramid of the placed image 30. -1 for null pixels or no image 30.
  int AddNadirImage(const uint8_t* pixels);

  int ImageCount() const { return static_cast<int>(images.size()); }
  MatchImage* Image(int index) { return images[index].get(); }
  const MatchImage* Image(int index) const { return images[index].get(); }

  TrigTables* trigTables = nullptr;
  TrigTableRef* firstRef = nullptr;
  TrigTableRef* secondRef = nullptr;
  ScratchBufferPool scratchPool;
  std::vector<std::unique_ptr<MatchImage>> images;
  std::unique_ptr<MatchWorkTables> workTables;
  std::unique_ptr<int32_t[]> bandLookup;
  double columnYawSteps[10] = {};
  ByteImage nadirView;
  ByteImage nadirImageView;

private:
  bool ValidIndex(int index) const { return index >= 0 && index < ImageCount(); }
  void LinkImages(int imageCount);
};
