/*
 * Maps between a panorama's working image, directions on the sphere and its depth grid, and holds
 * its orientation. LoadFromPno fills the angular scale and first pixel that both pixel conversions
 * use, and copies the depth grid that DepthAt and EstimateCameraHeight read through GridSize and
 * GridValue. The pose vectors are cached from the vertex and direction, so they are only as fresh
 * as the last UpdatePose.
 */
#include "libs/tessaro/PanoNode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "libs/tessaro/LinkTables.h"
#include "stitch/core/Base26.h"

namespace tessaro {

namespace {
constexpr double kMetresPerUnit = 1.0 / 500.0;  // grid values in 2 mm
constexpr int kHeightBins = 16384;              // millimetres
constexpr int kGridHeadBytes = 8;
}  // namespace

PanoNode::PanoNode(const std::string& path, int workingLevel)
    : firstRef_(LinkTables::First()), secondRef_(LinkTables::Second()), workingLevel_(workingLevel) {
  reader_.path = path;
  // The result is not looked at here: a failed read still yields a node, without plan image or
  // depth grid.
  LoadFromPno();
  direction = 0;
  plan_center_x = plan_center_y = -1;
  UpdatePose();
}

int PanoNode::LoadFromPno() {
  const std::string path = reader_.path;
  const int result = reader_.Read(path);
  const TagPanoramaFileInfo& f = reader_.fileInfo;
  // The angle of a pixel doubles every two levels down: top level 6 and working level 2 give 4
  // times the top angle.
  const double topAngle = f.pixel_scale;
  // In double: a damaged file may hold any level.
  workingAngle_ = std::pow(2.0, (static_cast<double>(f.max_zoom_level) - workingLevel_) / 2.0) * topAngle;
  inverseWorkingAngle_ = workingAngle_ > 0 ? 1.0 / workingAngle_ : 0;
  // Moves from the centre of the first top-level pixel to its edge, then to the centre of the
  // first working pixel. With angles 0.001 and 0.004, a minimum of -3.14 becomes -3.1385.
  firstPixel_ = {f.output_min_x - topAngle / 2 + workingAngle_ / 2, f.output_min_y - topAngle / 2 + workingAngle_ / 2};
  lidar_ = reader_.lidar;
  std::copy(reader_.planBlock, reader_.planBlock + 4, planBlock_);
  // Emptied before the result is checked, so a failed reload does not keep the previous file's
  // data.
  planImage_.clear();
  depthGrid_.clear();
  if (result == kPnoReadOk) {
    if (reader_.planImage) planImage_.assign(reader_.planImage, reader_.planImage + reader_.planImageLength);
    if (reader_.depthGrid) depthGrid_.assign(reader_.depthGrid, reader_.depthGrid + reader_.depthGridLength);
  }
  return result;
}

int PanoNode::WorkingWidth() const {
  // The level indexes a fixed array; one outside it counts as an image of size 0.
  if (workingLevel_ < 0 || workingLevel_ >= kPanoMaxLevels) return 0;
  return reader_.fileInfo.level_width[workingLevel_];
}

int PanoNode::WorkingHeight() const {
  if (workingLevel_ < 0 || workingLevel_ >= kPanoMaxLevels) return 0;
  return reader_.fileInfo.level_height[workingLevel_];
}

Point2 PanoNode::PixelToDirection(double x, double y) const {
  return {WrapToPi(workingAngle_ * x + firstPixel_.x), workingAngle_ * y + firstPixel_.y};
}

PixelPosition PanoNode::DirectionToPixel(Point2 d) const {
  const int w = WorkingWidth(), h = WorkingHeight();
  PixelPosition p;
  const double row = std::trunc((d.y - firstPixel_.y) * inverseWorkingAngle_ + 0.5);
  // Rows clamp at the poles, and a NaN fails the comparison and lands in row 0.
  p.row = row > 0 ? static_cast<int>(std::min(row, static_cast<double>(std::max(h - 1, 0)))) : 0;
  if (w < 1) return p;
  // Within a few turns of the image; anything else (not a direction) lands
  // in column 0.
  const double column = std::trunc((d.x - firstPixel_.x) * inverseWorkingAngle_ + 0.5);
  // The added 100 widths keep the modulo's operand positive: with w 1000, column -3 becomes 99997
  // and then 997. The bound also keeps huge values and NaN away from the integer cast.
  if (std::fabs(column) < 50.0 * w) p.column = (static_cast<int>(column) + 100 * w) % w;
  return p;
}

// An id that fills all 16 characters need not have a terminator.
std::string PanoNode::Name() const { return std::string(reader_.fileInfo.pano_id, strnlen(reader_.fileInfo.pano_id, 16)); }

bool PanoNode::GridSize(int* columns, int* rows) const {
  if (depthGrid_.size() < kGridHeadBytes) return false;
  const int c = depthGrid_[0] | (depthGrid_[1] << 8);
  const int r = depthGrid_[2] | (depthGrid_[3] << 8);
  // A grid of one column or row has no cell to blend or rows to clamp into.
  if (c < 2 || r < 2) return false;
  // The exact size is what lets GridValue read without checks: 512 by 256 needs 262144 bytes plus
  // the 8 of the head.
  if (depthGrid_.size() != static_cast<size_t>(c) * r * 2 + kGridHeadBytes) return false;
  *columns = c;
  *rows = r;
  return true;
}

// Callers must have passed GridSize and must keep column and row inside the grid.
uint16_t PanoNode::GridValue(int column, int row, int columns) const {
  const size_t at = kGridHeadBytes + (static_cast<size_t>(row) * columns + column) * 2;
  return static_cast<uint16_t>(depthGrid_[at] | (depthGrid_[at + 1] << 8));
}

double PanoNode::DepthAt(double longitude, double polar) const {
  int columns, rows;
  if (!GridSize(&columns, &rows)) return -1;
  if (!std::isfinite(longitude) || !std::isfinite(polar)) return -1;
  const double x = (WrapToPi(longitude) + kPi) * columns / kTwoPi;
  const double xWhole = std::floor(x);
  const double fx = x - xWhole;
  // A longitude of exactly pi gives x equal to columns; the modulo brings it back to column 0.
  const int left = (static_cast<int>(std::fmod(xWhole, columns)) + columns) % columns;
  const int right = (left + 1) % columns;
  // Rows have the same angular step as columns, hence columns here too.
  const double y = polar * columns / kTwoPi;
  // Stops one row short of the last, because the blend also reads row top + 1.
  const double yClamped = std::min(std::max(std::trunc(y), 0.0), static_cast<double>(rows - 2));
  const int top = static_cast<int>(yClamped);
  const double fy = y - top;
  const double upper = (1 - fx) * GridValue(left, top, columns) + fx * GridValue(right, top, columns);
  const double lower = (1 - fx) * GridValue(left, top + 1, columns) + fx * GridValue(right, top + 1, columns);
  return ((1 - fy) * upper + fy * lower) * kMetresPerUnit;
}

double PanoNode::EstimateCameraHeight() const {
  int columns, rows;
  if (!GridSize(&columns, &rows)) return -1;
  const double step = kTwoPi / columns;
  // Starts at 150 degrees from the zenith, leaving the 30 degrees around straight down: row 213
  // for 512 columns.
  const int firstRow = static_cast<int>(5 * kPi / 6 / step + 0.5);
  std::vector<int> histogram(kHeightBins, 0);
  int64_t total = 0;
  for (int row = std::max(firstRow, 0); row < rows; ++row) {
    // Turns a slanted depth into a vertical drop: 1.732 m at 150 degrees is 1.5 m, and straight
    // down counts in full.
    const double down = std::cos(kPi - row * step);
    for (int column = 0; column < columns; ++column) {
      int mm = static_cast<int>(GridValue(column, row, columns) * kMetresPerUnit * down * 1000 + 0.5);
      // Deeper readings pile up in the last bin, which keeps the index in range.
      mm = std::min(std::max(mm, 0), kHeightBins - 1);
      ++histogram[static_cast<size_t>(mm)];
      ++total;
    }
  }
  // A grid that ends above the start row gives 0, unlike the -1 for no usable grid.
  if (total == 0) return 0;
  // Takes the height that 95 percent of the readings do not exceed, so a few stray deep values do
  // not set it.
  const int64_t wanted = total * 19 / 20;
  int64_t running = 0;
  for (int bin = 0; bin < kHeightBins; ++bin) {
    running += histogram[static_cast<size_t>(bin)];
    if (running >= wanted) return bin * 0.001;
  }
  return (kHeightBins - 1) * 0.001;
}

void PanoNode::GetRotationMatrix(double m[9]) const {
  const AngleSinCos a(WrapToPi(vertex_x + kPi));
  const AngleSinCos t(vertex_y);
  const AngleSinCos y(direction);
  // The tilt axis is horizontal and at right angles to the vertex's longitude. For vertex_x 0 it
  // is the y axis, and up turns into (sin t, 0, cos t) for a tilt t.
  const double k[3] = {a.sine, -a.cosine, 0};
  const double c = t.cosine, s = t.sine, v = 1 - t.cosine;
  const double tilt[9] = {c + v * k[0] * k[0],        v * k[0] * k[1] - s * k[2], v * k[0] * k[2] + s * k[1],
                          v * k[1] * k[0] + s * k[2], c + v * k[1] * k[1],        v * k[1] * k[2] - s * k[0],
                          v * k[2] * k[0] - s * k[1], v * k[2] * k[1] + s * k[0], c + v * k[2] * k[2]};
  const double turn[9] = {y.cosine, -y.sine, 0, y.sine, y.cosine, 0, 0, 0, 1};
  for (int r = 0; r < 3; ++r)
    for (int col = 0; col < 3; ++col)
      m[3 * r + col] = turn[3 * r] * tilt[col] + turn[3 * r + 1] * tilt[3 + col] + turn[3 * r + 2] * tilt[6 + col];
}

// Must run again after vertex_x, vertex_y or direction changes, or the cached zenith and front
// stay at the old pose.
void PanoNode::UpdatePose() {
  const Point2 vertex{vertex_x, vertex_y};
  const AngleSinCos yaw(direction);
  zenith_ = RotateZ(TiltVectorOpposite(Vec3(0, 0, 1), vertex), yaw);
  front_ = RotateZ(TiltVectorOpposite(Vec3(1, 0, 0), vertex), yaw);
}

}  // namespace tessaro
