/*
 * Turns a cloud file into checked byte planes, and those into positions, coloured vertices, a
 * thinned set of points and view pixels. Reading starts with the header checks, which also derive
 * the two scales that decoding divides by, so a header must have passed them before its points are
 * decoded. Deleting runs the other way: flags from a box feed the filtering of the planes, and the
 * result goes into a rewritten file. The functions share no state beyond the data passed to them.
 */
#include "apps/quillane/PointCloudData.h"

#include <QFile>
#include <QSaveFile>

#include <algorithm>
#include <cmath>
#include <climits>
#include <new>

namespace {

constexpr double kPi = 3.141592653589793;

// Builds the word from single bytes, so neither the host's byte order nor the buffer's alignment
// matters. Bytes 2, 1, 0, 0 give 2 + 256 = 258.
uint32_t ReadWord(const uint8_t* bytes, int index) {
  const uint8_t* b = bytes + 4 * index;
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

void WriteWord(uint8_t* bytes, int index, uint32_t value) {
  for (int k = 0; k < 4; ++k) bytes[4 * index + k] = static_cast<uint8_t>(value >> (8 * k));
}

// The thinning grid's used part: samples beyond the largest X or Y of any
// point never count a point, so the grid stops there.
void ThinGridSize(const PointCloudData& data, uint64_t* width, uint64_t* height) {
  // These hold the largest sample plus one, so an empty cloud gives a 0 by 0 grid. A sample of
  // 65535 gives 65536 without wrapping.
  uint64_t maxX = 0, maxY = 0;
  for (uint32_t i = 0; i < data.Count(); ++i) {
    maxX = std::max<uint64_t>(maxX, data.X(i) + 1u);
    maxY = std::max<uint64_t>(maxY, data.Y(i) + 1u);
  }
  // The products are formed in 64 bits because two 32-bit fields can overflow 32. A plan of 20
  // cells at resolution 50 gives 1000 samples; if the largest X is 699, the width becomes 700.
  const CloudHeader& h = data.header;
  *width = std::min<uint64_t>(uint64_t{h.planWidth} * h.cellResolution, maxX);
  *height = std::min<uint64_t>(uint64_t{h.planHeight} * h.cellResolution, maxY);
}

// The thinned set of a grid too large to count in memory: the points in the
// grid sorted by sample and, within a sample, by index; the first five of
// every sample, back in point order.
std::vector<uint32_t> ThinSorted(const PointCloudData& data, uint64_t width, uint64_t height) {
  std::vector<uint64_t> keyed;
  // The key holds Y in its top 16 bits, X in the next 16 and the point index in the low 32, so one
  // plain sort groups the samples and orders the points inside them. Y 2, X 3 and point 7 give
  // 0x0002000300000007.
  for (uint32_t i = 0; i < data.Count(); ++i)
    if (data.X(i) < width && data.Y(i) < height)
      keyed.push_back((uint64_t{data.Y(i)} << 16 | data.X(i)) << 32 | i);
  std::sort(keyed.begin(), keyed.end());
  std::vector<uint32_t> kept;
  int run = 0;
  for (size_t k = 0; k < keyed.size(); ++k) {
    // Comparing the upper halves tells whether the sample is the same as before. The run counts
    // from 0, so runs 0 to 4 are the five points kept.
    run = k > 0 && keyed[k] >> 32 == keyed[k - 1] >> 32 ? run + 1 : 0;
    if (run < kThinPointsPerSample) kept.push_back(static_cast<uint32_t>(keyed[k]));
  }
  // Dropping the upper half left bare indices in sample order; this sort restores the order the
  // in-memory count produces.
  std::sort(kept.begin(), kept.end());
  return kept;
}

// (int) of a pixel coordinate, kept inside the int range.
int PixelInt(double value) {
  // Written as a negated test so that NaN, which fails every comparison, also ends here. Casting a
  // double outside the int range would be undefined.
  if (!(value > static_cast<double>(INT_MIN))) return INT_MIN;
  if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(value);
}

}  // namespace

uint32_t CloudHeader::Field(int index) const { return ReadWord(bytes.data(), index); }

// The caller must supply at least 56 readable bytes. The output header is assigned after the last
// check, so a rejected file leaves it as it was.
CloudLoadResult ParseCloudHeader(const uint8_t* bytes, uint64_t fileSize, CloudHeader* header) {
  CloudHeader h;
  std::copy(bytes, bytes + kCloudHeaderBytes, h.bytes.begin());
  for (int k = 0; k < 3; ++k) h.origin[k] = static_cast<int32_t>(h.Field(kCloudOriginX + k));
  h.divisor = h.Field(kCloudDivisor);
  h.planWidth = h.Field(kCloudPlanWidth);
  h.planHeight = h.Field(kCloudPlanHeight);
  h.cellResolution = h.Field(kCloudCellResolution);
  h.heightResolution = h.Field(kCloudHeightResolution);
  h.pointCount = h.Field(kCloudPointCount);
  h.dataSize = h.Field(kCloudDataSize);
  // Both size checks work in 64 bits, so a huge field cannot wrap round to a matching value. For
  // 1000 points the data size must be 9000 and the file 9056 bytes.
  if (fileSize != kCloudHeaderBytes + uint64_t{h.dataSize}) return CloudLoadResult::kSizeMismatch;
  if (uint64_t{h.dataSize} != uint64_t{kCloudPlanes} * h.pointCount) return CloudLoadResult::kDataSizeField;
  // 100 / d is an integer division: a divisor of 0 or above 100 leaves no
  // scale to divide by, nor does a resolution of 0.
  if (h.divisor == 0 || h.divisor > 100 || h.cellResolution == 0 || h.heightResolution == 0)
    return CloudLoadResult::kBadScale;
  // The quotient is cut to a whole number before it is multiplied: divisor 30 gives 3, so a cell
  // resolution of 4 makes a pixel scale of 12, not 13.3.
  const uint32_t unit = 100 / h.divisor;
  h.pixelScale = static_cast<double>(h.cellResolution) * unit;
  h.heightScale = static_cast<double>(h.heightResolution) * unit;
  *header = h;
  return CloudLoadResult::kOk;
}

CloudLoadResult ReadCloudFile(const QString& path, PointCloudData* data) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return CloudLoadResult::kCannotOpen;
  uint8_t bytes[kCloudHeaderBytes];
  if (file.read(reinterpret_cast<char*>(bytes), kCloudHeaderBytes) != static_cast<qint64>(kCloudHeaderBytes))
    return CloudLoadResult::kShortHeader;
  PointCloudData loaded;
  // The header is checked before any memory is taken, so the size reserved below equals the bytes
  // the file really has after its header.
  const CloudLoadResult checked = ParseCloudHeader(bytes, static_cast<uint64_t>(file.size()), &loaded.header);
  if (checked != CloudLoadResult::kOk) return checked;
  try {
    loaded.planes.resize(loaded.header.dataSize);
  } catch (const std::bad_alloc&) {
    return CloudLoadResult::kShortData;
  }
  const qint64 wanted = static_cast<qint64>(loaded.planes.size());
  if (wanted > 0 && file.read(reinterpret_cast<char*>(loaded.planes.data()), wanted) != wanted)
    return CloudLoadResult::kShortData;
  *data = std::move(loaded);
  return CloudLoadResult::kOk;
}

// The added 0.5 places the point in the middle of its sample. X 250 with pixel scale 100 and
// origin 5000 gives 2.505 - 0.5 = 2.005.
CloudPoint DecodeCloudPoint(const PointCloudData& data, uint32_t i) {
  const CloudHeader& h = data.header;
  return {(data.X(i) + 0.5) / h.pixelScale - 0.0001 * h.origin[0],
          (data.Y(i) + 0.5) / h.pixelScale - 0.0001 * h.origin[1],
          (data.Z(i) + 0.5) / h.heightScale - 0.0001 * h.origin[2]};
}

std::vector<float> DecodeCloudVertices(const PointCloudData& data) {
  std::vector<float> vertices(static_cast<size_t>(data.Count()) * kCloudVertexFloats);
  float* v = vertices.data();
  for (uint32_t i = 0; i < data.Count(); ++i, v += kCloudVertexFloats) {
    const CloudPoint p = DecodeCloudPoint(data, i);
    v[0] = static_cast<float>(p.x);
    v[1] = static_cast<float>(p.y);
    v[2] = static_cast<float>(p.z);
    v[3] = data.Plane(8, i) / 255.0f;  // red
    v[4] = data.Plane(7, i) / 255.0f;  // green
    v[5] = data.Plane(6, i) / 255.0f;  // blue
  }
  return vertices;
}

std::vector<uint32_t> ThinCloudPoints(const PointCloudData& data) {
  uint64_t width, height;
  ThinGridSize(data, &width, &height);
  // Samples are 16-bit, so the grid can reach 65536 by 65536, or 4 GiB of counters. A grid of
  // 16384 by 16384 is exactly at the limit and is still counted in memory. Both ways give the same
  // set.
  if (width * height > kDenseThinGridBytes) return ThinSorted(data, width, height);
  std::vector<uint8_t> counts(static_cast<size_t>(width * height), 0);
  std::vector<uint32_t> kept;
  for (uint32_t i = 0; i < data.Count(); ++i) {
    const uint64_t x = data.X(i), y = data.Y(i);
    // The plan may be smaller than the largest sample, so this test also keeps the counter index
    // inside the array.
    if (x >= width || y >= height) continue;
    uint8_t& count = counts[static_cast<size_t>(y * width + x)];
    if (count >= kThinPointsPerSample) continue;
    ++count;
    kept.push_back(i);
  }
  return kept;
}

std::vector<float> GatherVertices(const std::vector<float>& all, const std::vector<uint32_t>& indices) {
  std::vector<float> out;
  out.reserve(indices.size() * kCloudVertexFloats);
  for (uint32_t i : indices) {
    const auto from = all.begin() + static_cast<std::ptrdiff_t>(i) * kCloudVertexFloats;
    out.insert(out.end(), from, from + kCloudVertexFloats);
  }
  return out;
}

// Turns the point about the view centre, then tilts it. Tilt 0 looks straight down and ignores z;
// at a tilt of a quarter turn height alone sets the row. With the default pose, the point (1, 0.5)
// gives u = -0.5 and v = 1, so px is 221.5 and py 132, which is pixel (221, 132).
QPoint CloudPointPixel(const CloudViewPose& pose, const CloudPoint& point) {
  const double dx = point.x - pose.centerX, dy = point.y - pose.centerY;
  const double a = kPi / 2 - pose.yaw;
  const double u = dx * std::cos(a) - dy * std::sin(a);
  const double v = dy * std::cos(a) + dx * std::sin(a);
  const double k = pose.zoom * pose.pixelScale;
  const double px = pose.width / 2.0 + u * k + 0.5;
  const double py = pose.height / 2.0 - (std::sin(pose.tilt) * point.z + std::cos(pose.tilt) * v) * k + 0.5;
  return QPoint(PixelInt(px), PixelInt(py));
}

// Tests the pixel alone, so points hidden behind others are selected too. The pose must be the one
// the box was drawn in.
std::vector<bool> SelectCloudPoints(const PointCloudData& data, const CloudViewPose& pose, const QRect& box) {
  std::vector<bool> inside(data.Count(), false);
  for (uint32_t i = 0; i < data.Count(); ++i) inside[i] = box.contains(CloudPointPixel(pose, DecodeCloudPoint(data, i)));
  return inside;
}

// Counts first, because plane p starts at byte p times the kept count. Removing one of four points
// gives 27 bytes, with the second plane at byte 3. Both passes must use the same test, or the
// planes would overlap. Points past the end of the flags are kept.
std::vector<uint8_t> KeepCloudPoints(const PointCloudData& data, const std::vector<bool>& removed, uint32_t* kept) {
  const uint32_t n = data.Count();
  uint32_t m = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (i >= removed.size() || !removed[i]) ++m;
  std::vector<uint8_t> planes(static_cast<size_t>(m) * kCloudPlanes);
  for (int plane = 0; plane < kCloudPlanes; ++plane) {
    uint8_t* out = planes.data() + static_cast<size_t>(plane) * m;
    for (uint32_t i = 0; i < n; ++i)
      if (i >= removed.size() || !removed[i]) *out++ = data.Plane(plane, i);
  }
  *kept = m;
  return planes;
}

bool RewriteCloudFile(const QString& path, const CloudHeader& header, const std::vector<uint8_t>& planes,
                      uint32_t kept) {
  // A mismatch would produce a file that ParseCloudHeader rejects for its data size.
  if (planes.size() != uint64_t{kCloudPlanes} * kept) return false;
  std::array<uint8_t, kCloudHeaderBytes> bytes = header.bytes;
  WriteWord(bytes.data(), kCloudPointCount, kept);
  WriteWord(bytes.data(), kCloudDataSize, static_cast<uint32_t>(planes.size()));
  // The new file is written beside the old one and renamed over it when
  // complete: a failed write leaves the old cloud in place.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  const qint64 headerSize = static_cast<qint64>(bytes.size()), dataSize = static_cast<qint64>(planes.size());
  // A short write can pass unreported through the file's buffer (a write
  // past the file size limit, a full disk): the written size is checked.
  if (file.write(reinterpret_cast<const char*>(bytes.data()), headerSize) != headerSize ||
      (dataSize > 0 && file.write(reinterpret_cast<const char*>(planes.data()), dataSize) != dataSize) ||
      !file.flush() || file.size() != headerSize + dataSize) {
    file.cancelWriting();
    return false;
  }
  // The rename happens here, so its failure is reported as well.
  return file.commit();
}
