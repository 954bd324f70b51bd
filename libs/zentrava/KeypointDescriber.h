// Orientation, gradient-histogram descriptor and signature of the corners of
// one detection level, computed on its smoothed image; each described corner
// becomes a LensKeypoint of the level's list.
#pragma once

#include <memory>
#include <vector>

#include "libs/zentrava/LensKeypoint.h"
#include "stitch/core/TrigTables.h"

namespace zentrava {

struct LevelImage;

// An angle with its table sine and cosine.
using AngleSinCos = CachedAngle;

struct Point2 {
  double x = 0, y = 0;

  Point2() = default;
  Point2(double px, double py) : x(px), y(py) {}
  Point2 operator+(const Point2& o) const { return {x + o.x, y + o.y}; }
  Point2 operator-(const Point2& o) const { return {x - o.x, y - o.y}; }
  Point2 operator*(double s) const { return {x * s, y * s}; }
  Point2 Rotated(const AngleSinCos& a) const { return {x * a.cosine - y * a.sine, y * a.cosine + x * a.sine}; }
};

// Angle of the vector (x, y) in [0, 2 pi), arctangents from the tables.
double Atan2FromTable(const TrigTables& tables, double x, double y);

// Sample (k, j) of the 18 x 18 patch around centre, spaced s, turned by angle.
Point2 PatchSamplePosition(const Point2& centre, int k, int j, double s, const AngleSinCos& angle);

class KeypointDescriber {
public:
  static constexpr int kPatch = 18;  // samples per patch side

  // smoothed: the level's smoothed image; keypoints: the list that receives
  // the described corners; coordScale: pixels of the level per unit of the
  // centred coordinates.
  KeypointDescriber(const TrigTables* tables, const LevelImage* smoothed,
                    std::vector<std::unique_ptr<LensKeypoint>>* keypoints, double coordScale);

  // Orientation of the corner at pixel (x, y) with sub-pixel offsets (ox,
  // oy), then Describe.
  void ComputeOrientation(int x, int y, double ox, double oy);
  // Describes the patch at (px, py) turned by theta with sample spacing s and
  // appends the keypoint; nothing when the patch leaves the image.
  void Describe(double px, double py, double theta, double s);

private:
  const TrigTables* tables_;
  const LevelImage* smoothed_;
  std::vector<std::unique_ptr<LensKeypoint>>* keypoints_;
  double coordScale_;
  double weights11_[11][11];
  double weights16_[16][16];
};

}  // namespace zentrava
