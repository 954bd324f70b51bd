// The line pass of a node: the straight edges of the working image traced
// into great-circle arcs, and from them the node's principal directions (the
// true vertical and up to three horizontal room directions), their
// sharpness, the line-direction flag, the panorama's tilt, the grouped lines
// and the count of corner lines above the horizon.
//
// It runs on the colour planes right after the working image is built; its
// scratch lives in planes the keypoint detector rewrites afterwards:
// 1-3 the smoothed channels, 4-9 / 10-15 / 16-21 the 16-bit gradient x,
// gradient y and magnitude code of channels 1 / 2 / 3 (after the channel
// choice 4-9 hold the strongest channel's), then byte plane 10 the edge marks
// and planes 11-12 the 16-bit segment map (-1 for none).
#pragma once

#include <cstdint>
#include <vector>

#include "libs/tessaro/LineArc.h"
#include "libs/tessaro/SphereGeometry.h"
#include "stitch/seams/LineDetector.h"

struct TrigTableRef;
class TrigTables;

namespace tessaro {

class FeatureImage;
class PanoNode;

// Edge mark bits.
constexpr uint8_t kWeakEdge = 1;
constexpr uint8_t kStrongEdge = 2;
constexpr uint8_t kVisitedEdge = 4;
constexpr uint8_t kUsedEdge = 8;

// The four principal directions a pass found, with their sharpness.
struct PrincipalDirections {
  Vec3 d[4];
  double sharpness[4] = {0, 0, 0, 0};
  Vec3 firstVertical;  // d0 as refined, before any completion
  bool consistent = false;
};

class LineFinder {
public:
  LineFinder();

  // The whole pass on the image of the node; the line-direction flag.
  bool Run(FeatureImage& image, PanoNode& node);

  // Works on this image from now on (Run does it).
  void Attach(FeatureImage& image);
  // Non-maximum suppression and hysteresis on the chosen gradients.
  void MarkEdges();
  // Traces the strong edges into the finder's line list.
  void TraceLines(const PanoNode& node);
  // Directions, results and grouped lines written into the node.
  bool FindDirections(PanoNode& node);

  // Unit vector of an integer pixel of the working image.
  Vec3 PixelToVector(const PanoNode& node, int column, int row) const;
  // The horizontal direction of a line's plane (normal n) levelled by the
  // given vertical, and its weight sqrt(1 - n'z^2) |n'z|.
  static void LevelledPlaneAngle(const Vec3& n, const Vec3& vertical, double* angle, double* weight);

  const std::vector<LineArc>& Lines() const { return lines_; }
  std::vector<LineArc>& Lines() { return lines_; }
  const PrincipalDirections& Directions() const { return found_; }

private:
  struct Step {
    double distance = 0;
    int column = 0, row = 0;
    int across = 0;
    bool accepted = false;
  };

  uint8_t* Marks();
  int16_t* SegmentMap();
  int Wrap(int column) const;
  int Unwrap(int reference, int column) const;
  void GrowSeedChain(int column, int row);
  // Traces from a seed chain that passed the straightness test.
  void TraceSegment(const PanoNode& node, bool xMajor, int seedColumn, int16_t segment);
  // Grows the segment list at its end while edge pixels keep to its plane.
  void Grow(const PanoNode& node, int axis, int16_t segment);
  void Append(const PanoNode& node, int column, int row, int16_t segment);
  bool Continuous(int k, int j) const;
  // One direction pass p (0 the vertical); its sharpness.
  double DirectionPass(int p, const std::vector<int>& order, Vec3* d);

  const TrigTables* tables_ = nullptr;
  TrigTableRef* ref_ = nullptr;
  FeatureImage* image_ = nullptr;
  std::vector<LinePoint> segment_;   // the segment being grown
  std::vector<LinePoint> pair_;      // two-point plane fits
  std::vector<::PixelPosition> chain_;
  std::vector<::PixelPosition> chainStack_;
  std::vector<int32_t> edgeStack_;
  std::vector<LineArc> lines_;
  std::vector<int> listed_;
  std::vector<ScoredLine> scored_;
  std::vector<double> keys_;
  std::vector<int> order_;
  PrincipalDirections found_;
  int W_ = 0, stride_ = 0, rows_ = 0;
};

}  // namespace tessaro
