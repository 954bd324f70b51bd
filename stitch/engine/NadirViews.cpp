// The nadir image of the 31-image layouts: the downward views of the bottom
// row and of image 30, the pose search between them and the dropping of an
// image 30 that could not be placed.
#include <cmath>
#include <vector>

#include "stitch/core/LensModel.h"
#include "stitch/core/LensPose.h"
#include "stitch/core/RunningJob.h"
#include "stitch/core/SphereProjection.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/CameraLayout.h"
#include "stitch/engine/FeatureMatcher.h"
#include "stitch/engine/NadirMarkers.h"
#include "stitch/engine/NadirPoseSearch.h"
#include "stitch/engine/ViewCellSampler.h"
#include "stitch/engine/StitchTables.h"

namespace {

constexpr int kLastColumnImage = 29;
constexpr int kTemplateLoad = 5;
constexpr int kCell = 16;
constexpr int kNadirCells = FeatureMatcher::kNadirViewSize / kCell;             // 75
constexpr int kNadirImageCells = FeatureMatcher::kNadirImageViewSize / kCell;   // 140
// A view point r cells from the centre looks atan(r / 86.762) away from straight down. At r =
// 37.5, the inscribed circle of the 75-cell view, that is 23.375 degrees, which gives kInnerPolar;
// kOuterPolar lies about 13.7 cells out.
constexpr double kInverseViewFocal = 0.011525782904426202;  // 1 / 86.762 cells
constexpr double kViewFocal = 86.76200205158938;
constexpr double kInnerPolar = 2.7336251764930926;  // 156.625 degrees
constexpr double kOuterPolar = 2.9845130209103035;  // 171 degrees
constexpr int kMarkerThreshold = 20;

const double kFullRange[4] = {-trig::kPi, 0, trig::kPi, trig::kPi};

// Polar angle of view position (u, v) in cells.
double ViewPolar(double u, double v) { return trig::kPi - std::atan(std::sqrt(u * u + v * v) * kInverseViewFocal); }

ViewCellSource SourceOf(const MatchImage& image, const uint8_t* pixels) {
  const LensModel& model = *LensModel::Instance();
  ViewCellSource source;
  source.pixels = pixels;
  source.width = image.projection.width;
  source.height = image.projection.height;
  source.marginX = model.marginX;
  source.marginY = model.marginY;
  return source;
}

// Node of view position (u, v) in 1/32 pixels of the lens image.
void ProjectNode(const LensPose& pose, double u, double v, int32_t* x, int32_t* y) {
  const LensProjection& p = *pose.projection;
  const double w = p.width, h = p.height;
  // Lens coordinates are in units of half the image diagonal, measured between pixel centres. A
  // 4001 x 3001 image gives d = 2500, and lens position (0, 0) lands on pixel (2000, 1500).
  const double d = std::sqrt((w - 1) * (w - 1) + (h - 1) * (h - 1)) / 2;
  double px, py, radius;
  ProjectSphereToLens(pose, std::atan2(v, u), ViewPolar(u, v), &px, &py, &radius);
  *x = ToFixed32(d * px + (w - 1) / 2);
  *y = ToFixed32(d * py + (h - 1) / 2);
}

}  // namespace

// Bottom-row images each add their sector to nadirView, and image 30 then triggers the estimate,
// so it has to come after them. Returns -1 for unusable arguments and 0 otherwise, also when the
// image is simply not needed.
int FeatureMatcher::AddImageSecondPass(int index, const uint8_t* pixels) {
  if (index < 0 || !pixels || index >= ImageCount()) return -1;
  if (ImageCount() != layout::kNadirImages) return 0;
  StitchContext& context = *StitchContext::Instance();
  // With a loaded template nothing is projected or searched: the stored pose is taken when image
  // 30 arrives, and it passes the same acceptance test below.
  if (context.templateMode == kTemplateLoad) {
    if (index != layout::kNadirImage) return 0;
    context.SetNadirPose(context.stitchTemplate.GetNadirPose());
  } else if (index <= kLastColumnImage) {
    if (index % layout::kRows != layout::kBottomRow) return 0;
    // The first bottom-row image allocates the view and the later ones draw into the same buffer.
    if (nadirView.Empty()) nadirView.Allocate(kNadirViewSize, kNadirViewSize);
    ProjectToNadirView(index, pixels);
    return 0;
  } else {
    nadirImageView.Allocate(kNadirImageViewSize, kNadirImageViewSize);
    ProjectNadirImage(pixels);
    EstimateNadirPose();
  }
  // Without a pose the job goes on as a 30-image job.
  if (!(context.nadirPose.scaleX >= -1.5)) {
    // Image 30 is the last entry, so removing it leaves the indices of the other images unchanged.
    images.pop_back();
    StitchTables::Instance()->lensCount = layout::kColumnImages;
    RunningJob::PublishLensCount(layout::kColumnImages);  // progress counts 30 lenses from here
  }
  return 0;
}

// Draws the part of the nadir view that belongs to one lens. The first pass selects cells, the
// second projects the corners they use, and the third samples them; other cells stay untouched, so
// the sectors add up over the calls.
void FeatureMatcher::ProjectToNadirView(int index, const uint8_t* pixels) {
  if (index < 0 || index > kLastColumnImage || !pixels || nadirView.Empty()) return;
  MatchImage& image = *images[index];
  const double psi = image.orientation.yaw;
  const int columns = layout::kColumnImages;
  // The sector ends halfway to the neighbours three places on and three places back. Adding 27
  // modulo 30 steps back without a negative index: image 2 gets image 29. Neighbours 36 degrees to
  // either side give a sector from -18 to 18 degrees.
  const double lo = WrapAngle(images[(index + 3) % columns]->orientation.yaw - psi) / 2;
  const double hi = WrapAngle(images[(index + 27) % columns]->orientation.yaw - psi) / 2;

  // Cells of the lens's sector between 9 degrees and the inscribed circle.
  std::vector<uint8_t> masked(kNadirCells * kNadirCells, 0);
  // Nodes are cell corners, so there is one more per row and column than cells, and adjoining
  // cells share them.
  std::vector<uint8_t> needed((kNadirCells + 1) * (kNadirCells + 1), 0);
  const int centre = kNadirCells / 2;
  for (int r = 0; r < kNadirCells; ++r)
    for (int c = 0; c < kNadirCells; ++c) {
      // The centre cell has no azimuth, as both of its offsets are zero.
      if (r == centre && c == centre) continue;
      const double u = c - centre, v = r - centre;
      const double azimuth = WrapAngle(std::atan2(v, u) - psi);
      const double polar = ViewPolar(u, v);
      // The azimuth range is open below and closed above, so a cell on the border of two sectors
      // is not claimed by both.
      if (!(azimuth > lo && azimuth <= hi && polar > kInnerPolar && polar < kOuterPolar)) continue;
      masked[r * kNadirCells + c] = 1;
      for (int dr = 0; dr <= 1; ++dr)
        for (int dc = 0; dc <= 1; ++dc) needed[(r + dr) * (kNadirCells + 1) + c + dc] = 1;
    }

  const LensPose pose(&image.projection, image.centre, image.orientation, kFullRange);
  std::vector<int32_t> xs((kNadirCells + 1) * (kNadirCells + 1)), ys(xs.size());
  for (int j = 0; j <= kNadirCells; ++j)
    for (int i = 0; i <= kNadirCells; ++i) {
      const int n = j * (kNadirCells + 1) + i;
      // Cell c has its centre at c - 37, so its corners lie half a cell to either side, at c -
      // 37.5 and c - 36.5.
      if (needed[n]) ProjectNode(pose, i - 37.5, j - 37.5, &xs[n], &ys[n]);
    }

  const ViewCellSource source = SourceOf(image, pixels);
  for (int r = 0; r < kNadirCells; ++r)
    for (int c = 0; c < kNadirCells; ++c) {
      if (!masked[r * kNadirCells + c]) continue;
      const int n = r * (kNadirCells + 1) + c, below = n + kNadirCells + 1;
      const int32_t x[4] = {xs[n], xs[n + 1], xs[below], xs[below + 1]};
      const int32_t y[4] = {ys[n], ys[n + 1], ys[below], ys[below + 1]};
      SampleViewCell(source, x, y, nadirView.data.get() + (kCell * r) * nadirView.width + kCell * c, nadirView.width);
    }
}

void FeatureMatcher::ProjectNadirImage(const uint8_t* pixels) {
  if (!pixels || nadirImageView.Empty() || ImageCount() <= layout::kNadirImage) return;
  // Image 30 is projected with the lens, centre and orientation of the first bottom-row image; the
  // search later finds the plane transform between the two views.
  MatchImage& reference = *images[layout::kBottomRow];
  const LensPose pose(&reference.projection, reference.centre, reference.orientation, kFullRange);

  // The view's left edge passes through the middle of the reference lens's
  // right image edge.
  const double w = reference.projection.width, h = reference.projection.height;
  // Half the image width in units of half the diagonal: 4000 / 5000 = 0.8 for a 4001 x 3001 image.
  const double ux = (w - 1) / std::sqrt((w - 1) * (w - 1) + (h - 1) * (h - 1));
  double ray[3];
  LensPointToRay(pose, ux, 0, ray);
  const double x0 = kViewFocal * ray[0] / ray[2];

  const int nodes = kNadirImageCells + 1;
  std::vector<int32_t> xs(nodes * nodes), ys(xs.size());
  for (int m = 0; m < nodes; ++m)
    for (int j = 0; j < nodes; ++j) ProjectNode(pose, j - x0, m - 70.0, &xs[m * nodes + j], &ys[m * nodes + j]);

  const ViewCellSource source = SourceOf(reference, pixels);
  for (int r = 0; r < kNadirImageCells; ++r)
    for (int c = 0; c < kNadirImageCells; ++c) {
      const int n = r * nodes + c, below = n + nodes;
      const int32_t x[4] = {xs[n], xs[n + 1], xs[below], xs[below + 1]};
      const int32_t y[4] = {ys[n], ys[n + 1], ys[below], ys[below + 1]};
      SampleViewCell(source, x, y, nadirImageView.data.get() + (kCell * r) * nadirImageView.width + kCell * c,
                     nadirImageView.width);
    }
}

void FeatureMatcher::EstimateNadirPose() {
  // Positions of both views are in units of half the nadir view's width,
  // the unit in which the placement and the marker cover-up read the pose.
  const double scale = kNadirViewSize / 2.0;
  std::vector<NadirMarkerPosition> positionsA, positionsB;
  std::vector<uint16_t> codesA, codesB;
  // The marker size comes from the nadir view alone; the second call's return value is not used.
  const double markerSize = DetectNadirMarkers(&positionsA, &codesA, nadirView, kMarkerThreshold, scale);
  DetectNadirMarkers(&positionsB, &codesB, nadirImageView, kMarkerThreshold, scale);
  // The marker lists are all the search needs, so both pixel buffers are released before it runs.
  nadirView.Free();
  nadirImageView.Free();
  const NadirPose pose = SearchNadirPose(positionsA, codesA, positionsB, codesB, markerSize);
  StitchContext& context = *StitchContext::Instance();
  context.SetNadirPose(pose);
  // The template receives the pose even when it is a rejection, so loading it later leads to the
  // same dropping of image 30.
  context.SetTemplateNadirPose(pose);
}

int FeatureMatcher::AddNadirImage(const uint8_t* pixels) {
  // Fails with -1 once image 30 has been dropped, so call it after the second pass has settled the
  // pose.
  if (!pixels || ImageCount() <= layout::kNadirImage) return -1;
  images[layout::kNadirImage]->BuildPyramid(pixels);
  return 0;
}
