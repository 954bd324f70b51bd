/*
 * Holds one lens image's matching state and converts between its pyramid pixels, its rays and the
 * world. Init must come first: it sets the pose and allocates the levels that BuildPyramid later
 * fills from the preview. A level pixel travels to the world through LevelToImage, ImageToIdeal
 * and RayToWorld or PointOnRay, and back through PointToIdeal, IdealToImage and ImageToLevel.
 * These conversions share the projection, the orientation and the lens centre, so both directions
 * agree only while the pose stays unchanged.
 */
#include "stitch/engine/MatchImage.h"

#include <cmath>
#include <cstring>
#include <new>

#include "stitch/core/LensModel.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/MatchMetrics.h"
#include "stitch/engine/MatchPyramid.h"
#include "stitch/engine/StitchTables.h"

namespace {
// The value is built from its bit pattern. It is finite, so an unset cell can be compared with
// kUnsetLimit like any other number.
double UnsetValue() {
  const uint64_t bits = 0x7FEFFFFFFFFFFFFBull;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// Returns zero-filled memory. The sign is tested before the cast, because a negative size would
// become a huge unsigned one.
std::unique_ptr<uint8_t[]> NewBytes(int64_t size) {
  if (size < 0) throw std::bad_alloc();
  return std::unique_ptr<uint8_t[]>(new uint8_t[static_cast<size_t>(size)]());
}
} // namespace

const double MatchImage::kUnset = UnsetValue();

MatchImage::MatchImage(ScratchBufferPool* pool)
    : trigTables(TrigTables::Instance()),
      firstRef(TrigTableRef::First()),
      secondRef(TrigTableRef::Second()),
      scratchPool(pool),
      orientation(0, 0, 0) {
  ResetCoarseGrids();
  points.reserve(kReservedResults);
  shifts.reserve(kReservedResults);
}

MatchImage::~MatchImage() { FreeBuffers(); }

void MatchImage::Init(int imageIndex, int width, int height, const LensPosition& lensPosition, const double aim[3],
                      const double centreOffset[2], double focalValue) {
  index = imageIndex;
  projection.Init(width, height, centreOffset[0], centreOffset[1], focalValue);
  position = lensPosition;
  const double sinPolar = std::sin(position.polar);
  // Spherical to Cartesian coordinates: polar angle 0 puts the lens at (0, 0, radius), pi/2 puts
  // it in the plane z = 0.
  centre[0] = position.radius * sinPolar * std::cos(position.yaw);
  centre[1] = position.radius * sinPolar * std::sin(position.yaw);
  centre[2] = position.radius * std::cos(position.polar);
  orientation = LensOrientation(aim[0], aim[1], aim[2]);
  for (int level = 0; level < kLevels; ++level) {
    const int shift = 3 - level;
    // The product is formed in 64 bits. A 1000 x 750 preview gives levels of 125 x 93, 250 x 187
    // and 500 x 375.
    pyramid[level] = NewBytes(static_cast<int64_t>(width >> shift) * (height >> shift));
    // BuildPyramid reuses a linear buffer it finds, so one sized for an earlier preview has to go
    // here.
    linearPyramid[level].reset();
  }
  tracks.clear();
  ResetCoarseGrids();
  levelWidth = levelHeight = trackColumns = trackRows = 0;
}

void MatchImage::ResetCoarseGrids() {
  for (int r = 0; r < kCoarseRows; ++r)
    for (int c = 0; c < kCoarseColumns; ++c) coarseDepth[r][c] = coarseWeight[r][c] = kUnset;
}

void MatchImage::AddNeighbour(MatchImage* other) { neighbours.push_back(other); }

void MatchImage::AllocateBand(int slot, int32_t size) {
  // The old strip is released before the new one is requested, so the two never exist together and
  // a failed allocation leaves the slot empty.
  bands[slot].reset();
  bands[slot] = NewBytes(size);
}

void MatchImage::FreeBand(int slot) { bands[slot].reset(); }

void MatchImage::FreeBuffers() {
  for (auto& level : pyramid) level.reset();
  for (auto& level : linearPyramid) level.reset();
  for (auto& band : bands) band.reset();
  // Only the pointers are dropped; the track records belong to the scratch pool.
  tracks.clear();
}

// Does nothing while a level is unallocated, that is before Init or after FreeBuffers. The levels
// are made from fine to coarse, since each reduction reads the result of the one before.
void MatchImage::BuildPyramid(const uint8_t* pixels) {
  if (!pyramid[0] || !pyramid[1] || !pyramid[2]) return;
  const StitchTables* tables = StitchTables::Instance();
  const LensModel* model = LensModel::Instance();
  const int w = projection.width, h = projection.height;
  const int stride = w + 2 * model->marginX;
  // Skips the top margin rows and the left margin; the stride counts both side margins.
  const uint8_t* image = pixels + static_cast<long>(model->marginY) * stride + model->marginX;
  ReducePreviewToLevel(image, stride, w, h, tables->toneDecode, tables->toneEncode, pyramid[2].get());
  ReduceLevel(pyramid[2].get(), LevelWidth(2), LevelHeight(2), pyramid[1].get());
  ReduceLevel(pyramid[1].get(), LevelWidth(1), LevelHeight(1), pyramid[0].get());
  // The patch comparisons weigh the target's linear light at every origin
  // they try: each pixel's value is looked up once here (values outside 16
  // bits leave the comparisons on the table).
  const int32_t* linear = matchmetrics::Tables()->linearOfCode;
  for (int code = 0; code < 256; ++code)
    if (linear[code] < 0 || linear[code] > 32767) {
      // One unusable table entry drops the linear copies of all levels, so LinearLevel returns
      // null for each and no stale copy remains.
      for (auto& level : linearPyramid) level.reset();
      return;
    }
  for (int level = 0; level < kLevels; ++level) {
    const size_t count = static_cast<size_t>(LevelWidth(level)) * static_cast<size_t>(LevelHeight(level));
    if (!linearPyramid[level]) linearPyramid[level].reset(new uint16_t[count]);
    const uint8_t* in = pyramid[level].get();
    uint16_t* out = linearPyramid[level].get();
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint16_t>(linear[in[i]]);
  }
}

void MatchImage::LevelToImage(int level, double x, double y, double normalised[2]) const {
  // Pixel centres lie on whole numbers, so the middle of a level is (size - 1) / 2. With a half
  // diagonal of 625 and a level 2 width of 500, column 499 becomes (499 - 249.5) * 2 / 625 =
  // 0.7984.
  const double scale = static_cast<double>(1 << (3 - level)) / projection.halfDiagonal;
  normalised[0] = (x - (LevelWidth(level) - 1) * 0.5) * scale;
  normalised[1] = (y - (LevelHeight(level) - 1) * 0.5) * scale;
}

void MatchImage::ImageToLevel(int level, const double normalised[2], double* x, double* y) const {
  const double scale = projection.halfDiagonal / (1 << (3 - level));
  *x = normalised[0] * scale + (LevelWidth(level) - 1) * 0.5;
  *y = normalised[1] * scale + (LevelHeight(level) - 1) * 0.5;
}

void MatchImage::ImageToIdeal(const double normalised[2], double ideal[2]) const {
  const double px = normalised[0] - projection.principal[0];
  const double py = normalised[1] - projection.principal[1];
  // The small addend keeps the division below defined at the principal point, where the radius is
  // 0. Both coordinates are scaled by one factor, so only the radius changes.
  const double t = std::sqrt(px * px + py * py) + 1e-9;
  const double k = projection.distortion.IdealRadius(t) / t;
  ideal[0] = px * k;
  ideal[1] = py * k;
}

void MatchImage::IdealToImage(const double ideal[2], double normalised[2]) {
  const double r = std::sqrt(ideal[0] * ideal[0] + ideal[1] * ideal[1]);
  const double k = projection.distortion.ImageRadius(r) / (r + 1e-9);
  normalised[0] = ideal[0] * k + projection.principal[0];
  normalised[1] = ideal[1] * k + projection.principal[1];
}

// Tilts the ray by the roll, then by the polar angle, then by the yaw. With yaw 0, polar angle
// pi/2 and roll 0 the result is (1, -u, v).
void MatchImage::RayToWorld(const double ideal[2], double world[3]) const {
  const LensOrientation& o = orientation;
  const double u = ideal[0] / projection.focal;
  const double v = ideal[1] / projection.focal;
  const double l = v * o.cosRoll + u * o.sinRoll;
  const double q = v * o.sinRoll - u * o.cosRoll;
  const double m = o.sinPolar - l * o.cosPolar;
  world[0] = m * o.cosYaw - q * o.sinYaw;
  world[1] = m * o.sinYaw + q * o.cosYaw;
  world[2] = o.cosPolar + l * o.sinPolar;
}

void MatchImage::PointOnRay(const double ideal[2], double distance, double cosine, double point[3]) const {
  double ray[3];
  RayToWorld(ideal, ray);
  // For the ideal point (3, 0) and focal 4 the ray has length 5/4 and the cosine is 4/5, so
  // distance 10 gives s = 8 and a step of 8 * 5/4 = 10.
  const double s = distance * cosine;
  for (int i = 0; i < 3; ++i) point[i] = centre[i] + s * ray[i];
}

// Undoes RayToWorld: (1, -u, v) at yaw 0, polar angle pi/2 and roll 0 gives back (u * f, v * f). A
// direction behind the lens has negative z and still yields a point, so a caller that needs to
// know the side must ask AxisDepth.
void MatchImage::WorldToIdeal(const double d[3], double ideal[2]) const {
  const LensOrientation& o = orientation;
  const double q = d[1] * o.cosYaw - d[0] * o.sinYaw;
  const double m = d[0] * o.cosYaw + d[1] * o.sinYaw;
  const double l = d[2] * o.sinPolar - m * o.cosPolar;
  const double z = d[2] * o.cosPolar + m * o.sinPolar;
  const double f = projection.focal;
  ideal[0] = -(q * o.cosRoll - l * o.sinRoll) * f / z;
  ideal[1] = (q * o.sinRoll + l * o.cosRoll) * f / z;
}

void MatchImage::PointToIdeal(const double point[3], double ideal[2]) const {
  const double d[3] = {point[0] - centre[0], point[1] - centre[1], point[2] - centre[2]};
  WorldToIdeal(d, ideal);
}

double MatchImage::AxisDepth(const double d[3]) const {
  const LensOrientation& o = orientation;
  const double m = d[0] * o.cosYaw + d[1] * o.sinYaw;
  return d[2] * o.cosPolar + m * o.sinPolar;
}

void MatchImage::ProjectPoint(const double point[3], double normalised[2]) {
  double ideal[2];
  PointToIdeal(point, ideal);
  IdealToImage(ideal, normalised);
}
