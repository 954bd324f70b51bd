// The descriptor of one detected keypoint: an 18 x 18 sample patch laid out
// in the detector shape's geometry (never turned to a dominant orientation),
// its 4 x 4 x 8 gradient histogram, three patch contrasts and, in lidar
// mode, the patch's physical size.
#pragma once

#include "libs/tessaro/SphereGeometry.h"

namespace tessaro {

class FeatureImage;
class FeatureStore;
class PanoNode;

// Image position of patch sample (column j, row i) around centre.
Point2 ShapeOffset(Point2 centre, int j, int i, double spacing, int shape);

// Describes the keypoint at working-image position (x, y) of scale 0..7 and
// shape 0..6 into a new feature of the store; false (nothing stored) when
// the patch leaves the image or the store has no memory left.
bool DescribeKeypoint(const FeatureImage& image, const PanoNode& node, double x, double y, int scale, int shape,
                      bool query, bool lidarMode, FeatureStore& store);

}  // namespace tessaro
