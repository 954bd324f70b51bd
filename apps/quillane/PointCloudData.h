// The point-cloud file as the editor's cloud view reads and rewrites it,
// without any GL: the header checks, the decoding of the nine byte planes
// into vertices, the thinned set (at most five points per plan sample), the
// projection of a point to a view pixel and the selection under a box.
//
// File (little-endian): a 56-byte header of fourteen 32-bit fields, then
// nine planes of n bytes each: X low, X high, Y low, Y high, Z low, Z high,
// blue, green, red.
#pragma once

#include <QRect>
#include <QString>

#include <array>
#include <cstdint>
#include <vector>

constexpr size_t kCloudHeaderBytes = 56;
constexpr int kCloudPlanes = 9;
// Floats per vertex: x, y, z, red, green, blue (colours 0 to 1).
constexpr int kCloudVertexFloats = 6;
// The thinned set keeps this many points of every (X, Y) sample.
constexpr int kThinPointsPerSample = 5;
// The largest thinning grid counted in memory, one byte per sample; larger
// grids (a site hundreds of units across) count the points' samples sorted.
constexpr uint64_t kDenseThinGridBytes = uint64_t{1} << 28;

// Header field indices (32-bit words).
enum CloudHeaderField {
  kCloudOriginX = 0,
  kCloudOriginY = 1,
  kCloudOriginZ = 2,
  kCloudDivisor = 3,
  kCloudPlanWidth = 5,
  kCloudPlanHeight = 6,
  kCloudCellResolution = 8,
  kCloudHeightResolution = 9,
  kCloudPointCount = 12,
  kCloudDataSize = 13,
};

enum class CloudLoadResult {
  kOk,
  kCannotOpen,
  kShortHeader,    // fewer than 56 bytes
  kSizeMismatch,   // file size other than 56 + data size
  kDataSizeField,  // data size other than 9 n
  kBadScale,       // divisor 0 or above 100, or a resolution of 0
  kShortData,      // the point data could not be read whole
};

// The header fields the view uses, read from the 56 header bytes.
struct CloudHeader {
  std::array<uint8_t, kCloudHeaderBytes> bytes{};
  int32_t origin[3] = {0, 0, 0};
  uint32_t divisor = 0;
  uint32_t planWidth = 0, planHeight = 0;  // W and H, in grid cells
  uint32_t cellResolution = 0;             // p, samples per cell
  uint32_t heightResolution = 0;           // q
  uint32_t pointCount = 0;                 // n
  uint32_t dataSize = 0;
  double pixelScale = 0.0;   // s = p (100 / d)
  double heightScale = 0.0;  // t = q (100 / d)

  uint32_t Field(int index) const;
};

// The header's checks against a file of fileSize bytes: every check of
// loading but the one for the data that follows.
CloudLoadResult ParseCloudHeader(const uint8_t* bytes, uint64_t fileSize, CloudHeader* header);

// A loaded cloud: its header and its nine byte planes (9 n bytes).
struct PointCloudData {
  CloudHeader header;
  std::vector<uint8_t> planes;

  uint32_t Count() const { return header.pointCount; }
  // Point i's samples and colour bytes.
  uint16_t X(uint32_t i) const { return Sample(0, i); }
  uint16_t Y(uint32_t i) const { return Sample(2, i); }
  uint16_t Z(uint32_t i) const { return Sample(4, i); }
  uint8_t Plane(int plane, uint32_t i) const { return planes[static_cast<size_t>(plane) * Count() + i]; }

private:
  uint16_t Sample(int plane, uint32_t i) const {
    return static_cast<uint16_t>(Plane(plane, i) | Plane(plane + 1, i) << 8);
  }
};

// Reads and checks a whole cloud file; the data is left untouched on failure.
CloudLoadResult ReadCloudFile(const QString& path, PointCloudData* data);

// Point i in cloud units: x = (X + 0.5) / s - 0.0001 o0, y alike with Y and
// o1, z = (Z + 0.5) / t - 0.0001 o2.
struct CloudPoint {
  double x, y, z;
};
CloudPoint DecodeCloudPoint(const PointCloudData& data, uint32_t i);

// Every point as six floats (x, y, z, red, green, blue), in point order.
std::vector<float> DecodeCloudVertices(const PointCloudData& data);

// The thinned set, in point order: a point joins it while fewer than five
// earlier points fell on its (X, Y) sample of the (W p) x (H p) grid. A
// point outside the grid is never counted there and stays out of the set.
std::vector<uint32_t> ThinCloudPoints(const PointCloudData& data);

// The six-float vertices of the given points.
std::vector<float> GatherVertices(const std::vector<float>& all, const std::vector<uint32_t>& indices);

// What the view shows: its size, turn, tilt, zoom and centre, and the
// file's pixel scale.
struct CloudViewPose {
  int width = 542, height = 463;
  double yaw = 0.0, tilt = 0.0, zoom = 1.0;
  double centerX = 0.0, centerY = 0.0;
  double pixelScale = 100.0;
};

// The view pixel a point is drawn at (the mapping of the full set's
// drawing, without its clipping in depth).
QPoint CloudPointPixel(const CloudViewPose& pose, const CloudPoint& point);

// For every point, whether its pixel lies in the box (edges included; a box
// dragged either way round holds the same pixels, a null box none).
std::vector<bool> SelectCloudPoints(const PointCloudData& data, const CloudViewPose& pose, const QRect& box);

// The planes of the points not removed, each plane in the old point order.
std::vector<uint8_t> KeepCloudPoints(const PointCloudData& data, const std::vector<bool>& removed, uint32_t* kept);

// Writes the header with n = kept and data size 9 kept (every other field
// as it was) and the planes to a temporary file that replaces the file only
// when it is complete. False, with the file as it was, on any failure.
bool RewriteCloudFile(const QString& path, const CloudHeader& header, const std::vector<uint8_t>& planes,
                      uint32_t kept);
