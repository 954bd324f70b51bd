// One panorama of the tour being linked: read from its .pno with the
// library's own reader, it keeps its identifier, image geometry, plan image
// and coarse depth grid, carries its place in the tour, and answers depth
// questions from the grid.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/tessaro/ColourField.h"
#include "libs/tessaro/FeatureStore.h"
#include "libs/tessaro/NodeLinkEntry.h"
#include "libs/tessaro/PointSamples.h"
#include "libs/tessaro/PnoNodeReader.h"
#include "libs/tessaro/SphereGeometry.h"

struct TrigTableRef;

namespace tessaro {

struct LineArc;

// One principal direction of the line pass: its unit vector and its
// (longitude, polar).
struct LineDirection {
  Vec3 vector;
  Point2 direction;
};

// Level of the pyramid the features are worked on (2048 pixels wide for a
// top level of 10).
constexpr int kDefaultWorkingLevel = 6;

// A pixel of the working image.
struct PixelPosition {
  int column = 0;
  int row = 0;
};

class PanoNode {
public:
  explicit PanoNode(const std::string& path, int workingLevel = kDefaultWorkingLevel);
  PanoNode(const PanoNode&) = delete;
  PanoNode& operator=(const PanoNode&) = delete;

  // Reads the file and derives the working geometry; the reader's result.
  int LoadFromPno();

  const PnoNodeReader& Reader() const { return reader_; }
  bool Valid() const { return reader_.valid; }
  bool Lidar() const { return lidar_; }
  std::string Name() const;
  const std::string& Path() const { return reader_.path; }

  // Depth in metres towards (longitude, polar) from the depth grid, bilinear
  // with the longitude seam wrapping; -1 without a usable grid.
  double DepthAt(double longitude, double polar) const;
  // Camera height above the floor in metres: the 95th percentile of the
  // vertical distances below the camera over the grid rows from 150 degrees
  // down; 0 when the grid has no such rows, -1 without a usable grid.
  double EstimateCameraHeight() const;
  // Rz(direction) times the tilt carrying the zenith to (vertex_x,
  // vertex_y), row by row.
  void GetRotationMatrix(double matrix[9]) const;
  // Recomputes the cached zenith and front vectors from the pose.
  void UpdatePose();
  Vec3 ZenithVector() const { return zenith_; }
  Vec3 FrontVector() const { return front_; }

  // Frees the file buffer (header, file info and identifier stay).
  void ReleaseFileData() { reader_.ReleaseFileData(); }

  void SetPlanCenterX(int v) { plan_center_x = v; }
  void SetPlanCenterY(int v) { plan_center_y = v; }
  void SetPlanSrc(const std::string& v) { plan_src = v; }
  const std::vector<uint8_t>& PlanImage() const { return planImage_; }
  const int32_t* PlanBlock() const { return planBlock_; }
  const std::vector<uint8_t>& DepthGridBytes() const { return depthGrid_; }

  int WorkingLevel() const { return workingLevel_; }
  // Width in pixels of the working level as the file states it; 0 when the
  // file has no such level.
  int WorkingWidth() const;
  double WorkingPixelAngle() const { return workingAngle_; }
  double InverseWorkingPixelAngle() const { return inverseWorkingAngle_; }
  Point2 FirstWorkingPixel() const { return firstPixel_; }
  // Rows of the working level as the file states it; 0 without the level.
  int WorkingHeight() const;
  // Direction (longitude wrapped to [-pi, pi), polar) of working-image
  // position (x, y); x may run past the width.
  Point2 PixelToDirection(double x, double y) const;
  // The working-image pixel nearest to a direction, row clamped into the
  // image, column wrapped into 0 .. width - 1.
  PixelPosition DirectionToPixel(Point2 direction) const;

  // Keypoints and lines of the feature step.
  FeatureStore& Features() { return features_; }
  const FeatureStore& Features() const { return features_; }
  // The feature step's result becomes the node's validity.
  void SetValid(bool valid) { reader_.valid = valid; }

  // Point samples of the depth tiles (PointSamples.cpp): decoded anew from
  // the file, and carried into the tour frame by the node's pose.
  void DecodeCloudPoints();
  void CloudPointToWorld(const CloudPoint& point, double out[3]) const;
  std::vector<CloudPoint> cloudPoints;
  // The colour correction field the point-cloud merge balances with.
  void InitColourField() { colourField.Init(); }
  void AddColourSample(double longitude, double polar, const float values[3], int weight) {
    colourField.AddSample(longitude, polar, values, weight);
  }
  void FinishColourField() { colourField.Finish(); }
  void ColourCorrectionAt(double longitude, double polar, int16_t out[3]) const {
    colourField.CorrectionAt(longitude, polar, out);
  }
  void FreeColourField() { colourField.Free(); }
  ColourField colourField;

  // The node's place in the tour.
  double position_x = 0, position_y = 0, position_z = 0;
  double vertex_x = 0, vertex_y = 0, direction = 0;
  int plan_center_x = -1, plan_center_y = -1;
  std::string plan_src;
  bool placed = false;

  // The links this node takes part in, in the order they were made.
  std::vector<NodeLinkEntry> links;
  // Set by the line pass when it found the panorama's principal directions;
  // the levelling direction is then the first of them.
  bool line_frames = false;
  Point2 levelling_direction;
  // The line pass's directions in three sets of four (the vertical, two
  // principal horizontal directions and a further horizontal one): as
  // found, levelled by the vertical, and in the line-levelled frame of the
  // current link.
  LineDirection line_directions[3][4];
  // The sharpness of each of the four directions (0: not found).
  double direction_weights[4] = {0, 0, 0, 0};
  // Corner lines above the horizon (horizontal lines of corner weight).
  int corner_lines = 0;
  // The line pass's lines (records owned by the node's feature data).
  std::vector<LineArc*> lines;

private:
  // Columns and rows of a usable depth grid (at least 2 of each, the
  // payload exactly their cells); false without one.
  bool GridSize(int* columns, int* rows) const;
  uint16_t GridValue(int column, int row, int columns) const;

  TrigTableRef* firstRef_ = nullptr;
  TrigTableRef* secondRef_ = nullptr;
  FeatureStore features_;
  PnoNodeReader reader_;
  bool lidar_ = false;
  std::vector<uint8_t> planImage_;
  int32_t planBlock_[4] = {0, 0, 0, 0};
  std::vector<uint8_t> depthGrid_;
  int workingLevel_ = kDefaultWorkingLevel;
  double workingAngle_ = 0, inverseWorkingAngle_ = 0;
  Point2 firstPixel_;
  Vec3 zenith_{0, 0, 1};
  Vec3 front_{1, 0, 0};
};

}  // namespace tessaro
