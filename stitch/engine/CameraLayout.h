// Nominal camera layouts of the feature matcher: where each lens image sits on
// the camera body, which images overlap, and the chain in which the stored
// lens aims are expressed.
//
// 25 images: one image per lens of the 25-lens camera (two caps of two lenses
// and three rings of seven). 30 images: the three-lens camera turned through
// ten columns, image k in column k / 3 and row k % 3 (0 top, 1 middle,
// 2 bottom). 31 images: the 30 plus an extra nadir image, index 30.
#pragma once

namespace layout {
constexpr int kRingImages = 25;
constexpr int kColumnImages = 30;
constexpr int kNadirImages = 31;
constexpr int kNadirImage = 30;
constexpr int kColumns = 10;
constexpr int kRows = 3;
constexpr int kBottomRow = 2;
constexpr int kMaxImages = 32;

// Chain orders of the stored aims: the first lens is absolute, each further
// lens is stored against the one before it.
extern const int kRingAimChain[kRingImages];
extern const int kColumnAimChain[kRows];

// Polar angle of the nadir image's position and aim.
constexpr double kNadirPolar = 0.99999444444444441 * 3.141592653589793;
} // namespace layout

struct LensPosition {
  double yaw = 0;    // longitude on the camera body
  double polar = 0;  // angle from the zenith
  double radius = 0; // distance from the camera centre
};

// Nominal position of image k in a layout of `imageCount` images (25 selects
// the ring layout, any other count the column layout).
LensPosition NominalLensPosition(int imageCount, int k);

// Yaw of column `column` (0 .. 9) of the column layouts: -36 degrees per
// column, kept above -pi.
double ColumnYaw(int column);
// An angle below -pi (by more than 1e-9) raised by one turn.
double RaiseBelowHalfTurn(double yaw);

// Whether image j becomes a neighbour of image i, judged from their aim yaws
// and aim polar angles (radians).
bool LinkedInLayout(int imageCount, int i, int j, double yawI, double polarI, double yawJ, double polarJ);
