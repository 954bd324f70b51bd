/*
 * Fills the working image of a node from its JPEG tiles and turns it into described keypoints.
 * Build drives the work: ReadImage decodes or rebuilds each tile in tile_, and CopyTile spreads it
 * over the grey and colour planes. The line pass then uses the colours, after which the blur and
 * response filters may overwrite them and FindKeypoints searches the result shape by shape. The
 * order matters because these steps share the planes of one image.
 */
#include "libs/tessaro/FeatureImageBuilder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "libs/tessaro/DecodeJpegTile.h"
#include "libs/tessaro/FeatureStore.h"
#include "libs/tessaro/KeypointDescriber.h"
#include "libs/tessaro/PanoNode.h"

namespace tessaro {

namespace {

constexpr int kResponseFloor = 3840;  // a byte response of 15
// A working tile is 256 * sqrt(2), about 362, finer pixels wide and can touch three finer tiles:
// tile 2 covers 724.08 to 1086.12, which lies in tiles 2, 3 and 4.
constexpr int kRegionTiles = 3;
constexpr int kRegionSide = kRegionTiles * kTileSide;

// One source span of an area filter: the first source pixel and the
// overlap of up to three source pixels with the output pixel.
struct AreaSpan {
  int first = 0;
  int count = 0;
  double weight[3] = {0, 0, 0};
};

// Output pixel p covers [p ratio, (p + 1) ratio) of the source, offset by
// `origin` source pixels.
AreaSpan SpanOf(int p, double ratio, int origin) {
  // With ratio sqrt(2) and origin 0, p = 1 covers 1.414 to 2.828 and gets first = 1 with weights
  // 0.586 and 0.828, while p = 2 needs three pixels weighted 0.172, 1 and 0.243.
  AreaSpan s;
  const double lo = p * ratio - origin, hi = (p + 1) * ratio - origin;
  s.first = static_cast<int>(std::floor(lo));
  for (int k = 0; k < 3; ++k) {
    const double a = std::max(lo, static_cast<double>(s.first + k)), b = std::min(hi, s.first + k + 1.0);
    if (b <= a) break;
    s.weight[k] = b - a;
    s.count = k + 1;
  }
  return s;
}

}  // namespace

void ReduceTile(uint8_t* tile, const uint8_t* source, int f, int k, int j) {
  const int e = kTileSide / f;
  const int area = f * f;
  for (int p = 0; p < e; ++p)
    for (int q = 0; q < e; ++q) {
      // Starting at half the area makes the truncating division below round to nearest.
      int sum[3] = {area / 2, area / 2, area / 2};
      for (int dy = 0; dy < f; ++dy) {
        const uint8_t* in = source + static_cast<size_t>(f * p + dy) * kTileRowBytes + 3 * (f * q);
        for (int dx = 0; dx < f; ++dx)
          for (int ch = 0; ch < 3; ++ch) sum[ch] += in[3 * dx + ch];
      }
      // Pixels inside a source tile are already mirrored, so only the order of the blocks is
      // reversed: with f = 2, block column 0 lands in tile columns 128 to 255.
      uint8_t* out = tile + static_cast<size_t>(e * j + p) * kTileRowBytes + 3 * (e * (f - 1 - k) + q);
      for (int ch = 0; ch < 3; ++ch) out[ch] = static_cast<uint8_t>(sum[ch] / area);
    }
}

// Marks the peaks in the scratch plane first and refines them in a second pass. Outside lidar mode
// a peak must also beat nine samples in each neighbouring scale, so those smoothed planes must
// already hold the same shape. The result counts the calls to DescribeKeypoint.
int FindKeypoints(FeatureImage& image, const PanoNode& node, int s, int shape, bool lidarMode, FeatureStore& store) {
  const int stride = image.Stride(), rows = image.Rows();
  const uint16_t* V = image.Plane16(SmoothPlane(s));
  const uint16_t* finer = !lidarMode && s > 0 ? image.Plane16(SmoothPlane(s - 1)) : nullptr;
  const uint16_t* coarser = !lidarMode && s + 1 < kFeatureScales ? image.Plane16(SmoothPlane(s + 1)) : nullptr;
  uint16_t* peaks = image.Plane16(kScratch16Plane);
  // The bounds keep the 3 x 3 neighbourhood within the area SmoothResponse writes, which starts at
  // row 28 and column 30.
  for (int y = 29; y <= rows - 30; ++y)
    for (int x = 31; x <= stride - 32; ++x) {
      const size_t at = static_cast<size_t>(y) * stride + x;
      const uint16_t v = V[at];
      bool peak = v >= kResponseFloor;
      for (int dy = -1; peak && dy <= 1; ++dy)
        for (int dx = -1; peak && dx <= 1; ++dx) {
          const size_t n = at + static_cast<ptrdiff_t>(dy) * stride + dx;
          // Equal neighbours disqualify each other, so a flat top yields no keypoint.
          if ((dy || dx) && V[n] >= v) peak = false;
          if (finer && finer[n] >= v) peak = false;
          if (coarser && coarser[n] >= v) peak = false;
        }
      peaks[at] = peak ? v : 0;
    }

  const bool query = lidarMode ? (s == 0 || s == 2 || s == 4) : shape < 5;
  int handed = 0;
  const int endRow = std::min(rows - 29, 900);
  for (int y = 100; y < endRow; ++y)
    for (int x = 128; x <= stride - 129; ++x) {
      const size_t at = static_cast<size_t>(y) * stride + x;
      if (!peaks[at]) continue;
      const double v = V[at];
      const double l = V[at - 1], r = V[at + 1], u = V[at - stride], dn = V[at + stride];
      // The offset is one Newton step on a quadratic through the samples, limited to one pixel
      // each way. With l = 4000, v = 5000, r = 4400, u = dn = 4000 and equal diagonals, gx = 200,
      // dxx = -1600 and ox = 0.125. The 1e-9 keeps a determinant of exactly zero out of the
      // division.
      const double gx = (r - l) / 2, gy = (dn - u) / 2;
      const double dxx = r + l - 2 * v, dyy = u + dn - 2 * v;
      const double dxy = (V[at + stride + 1] + V[at - stride - 1] - V[at + stride - 1] - V[at - stride + 1]) / 4.0;
      const double det = dxx * dyy - dxy * dxy + 1e-9;
      const double ox = std::min(std::max(-(dyy * gx - dxy * gy) / det, -1.0), 1.0);
      const double oy = std::min(std::max(-(dxx * gy - dxy * gx) / det, -1.0), 1.0);
      DescribeKeypoint(image, node, x + ox, y + oy, s, shape, query, lidarMode, store);
      ++handed;
    }
  return handed;
}

FeatureImageBuilder::FeatureImageBuilder()
    : tile_(static_cast<size_t>(kTileSide) * kTileRowBytes), source_(static_cast<size_t>(kTileSide) * kTileRowBytes) {}

bool FeatureImageBuilder::DecodeTile(const PanoNode& node, int level, int column, int row, uint8_t* bgr) const {
  int length = 0;
  const uint8_t* jpeg = node.Reader().TileJpeg(level, column, row, &length);
  return jpeg && DecodeJpegTile(jpeg, length, bgr);
}

// Two levels make a factor of two in size, so a distance of 4 gives f = 4 and up to sixteen top
// tiles per working tile. Tiles past the top level's edge leave their blocks black, but one that
// fails to decode fails the whole tile.
bool FeatureImageBuilder::RebuildFromTop(const PanoNode& node, int c, int r) {
  const TagPanoramaFileInfo& info = node.Reader().fileInfo;
  const int top = info.max_zoom_level;
  const int f = 1 << ((top - node.WorkingLevel()) / 2);
  std::fill(tile_.begin(), tile_.end(), 0);
  for (int j = 0; j < f; ++j)
    for (int k = 0; k < f; ++k) {
      const int column = c * f + k, row = r * f + j;
      if (column >= info.level_columns[top] || row >= info.level_rows[top]) continue;
      if (!DecodeTile(node, top, column, row, source_.data())) return false;
      ReduceTile(tile_.data(), source_.data(), f, k, j);
    }
  return true;
}

// Works in picture order: the finer tiles are unmirrored into region_ and averaged with the
// weights of SpanOf, and the result is mirrored again so that CopyTile can treat it like a decoded
// tile.
bool FeatureImageBuilder::ResampleFromFiner(const PanoNode& node, int c, int r) {
  const TagPanoramaFileInfo& info = node.Reader().fileInfo;
  const int level = node.WorkingLevel() + 1;
  const double ratio = std::sqrt(2.0);
  // The finer tiles under this working tile.
  const int firstColumn = static_cast<int>(std::floor(kTileSide * c * ratio)) / kTileSide;
  const int firstRow = static_cast<int>(std::floor(kTileSide * r * ratio)) / kTileSide;
  if (region_.empty()) region_.assign(static_cast<size_t>(kRegionSide) * kRegionSide * 3, 0);
  std::fill(region_.begin(), region_.end(), 0);
  const int lastColumn = static_cast<int>(std::ceil(kTileSide * (c + 1) * ratio) - 1) / kTileSide;
  const int lastRow = static_cast<int>(std::ceil(kTileSide * (r + 1) * ratio) - 1) / kTileSide;
  for (int tr = firstRow; tr <= std::min(lastRow, firstRow + kRegionTiles - 1); ++tr)
    for (int tc = firstColumn; tc <= std::min(lastColumn, firstColumn + kRegionTiles - 1); ++tc) {
      if (tc >= info.level_columns[level] || tr >= info.level_rows[level]) continue;
      if (!DecodeTile(node, level, tc, tr, source_.data())) return false;
      // Unmirror into the region: region column 256 (tc - first) + i holds
      // tile column 255 - i.
      for (int y = 0; y < kTileSide; ++y) {
        const uint8_t* in = source_.data() + static_cast<size_t>(y) * kTileRowBytes;
        uint8_t* out = region_.data() + (static_cast<size_t>((tr - firstRow) * kTileSide + y) * kRegionSide +
                                         static_cast<size_t>(tc - firstColumn) * kTileSide) * 3;
        for (int i = 0; i < kTileSide; ++i) std::memcpy(out + 3 * i, in + 3 * (kTileSide - 1 - i), 3);
      }
    }
  // Source pixels past the finer level's (rounded) size are not part of the
  // picture: the mean is taken over the covered part only.
  const int columnLimit = info.level_width[level] - firstColumn * kTileSide;
  const int rowLimit = info.level_height[level] - firstRow * kTileSide;
  AreaSpan columns[kTileSide];
  for (int x = 0; x < kTileSide; ++x) columns[x] = SpanOf(kTileSide * c + x, ratio, firstColumn * kTileSide);
  for (int y = 0; y < kTileSide; ++y) {
    const AreaSpan rs = SpanOf(kTileSide * r + y, ratio, firstRow * kTileSide);
    uint8_t* out = tile_.data() + static_cast<size_t>(y) * kTileRowBytes;
    for (int x = 0; x < kTileSide; ++x) {
      const AreaSpan& cs = columns[x];
      // Dividing by the area really covered keeps pixels at the picture's edge from darkening; a
      // pixel with no coverage becomes black.
      double sum[3] = {0, 0, 0}, area = 0;
      for (int a = 0; a < rs.count; ++a) {
        const int sy = rs.first + a;
        if (sy < 0 || sy >= kRegionSide || sy >= rowLimit) continue;
        for (int b = 0; b < cs.count; ++b) {
          const int sx = cs.first + b;
          if (sx < 0 || sx >= kRegionSide || sx >= columnLimit) continue;
          const uint8_t* p = region_.data() + (static_cast<size_t>(sy) * kRegionSide + sx) * 3;
          const double w = rs.weight[a] * cs.weight[b];
          for (int ch = 0; ch < 3; ++ch) sum[ch] += w * p[ch];
          area += w;
        }
      }
      // Stored mirrored, as the container's tiles are.
      uint8_t* px = out + 3 * (kTileSide - 1 - x);
      for (int ch = 0; ch < 3; ++ch)
        px[ch] = area > 0 ? static_cast<uint8_t>(std::min(sum[ch] / area + 0.5, 255.0)) : 0;
    }
  }
  return true;
}

// Undoes the mirroring, so a tile cut by the right edge of the image takes its columns from the
// right end of the stored row.
void FeatureImageBuilder::CopyTile(int c, int r) {
  const int stride = image_.Stride(), w = image_.Width(), h = image_.Rows();
  const int rowsHere = std::min(kTileSide, h - kTileSide * r), columnsHere = std::min(kTileSide, w - kTileSide * c);
  uint8_t* grey = image_.Plane(0);
  uint8_t* blue = image_.Plane(1);
  uint8_t* green = image_.Plane(2);
  uint8_t* red = image_.Plane(3);
  for (int y = 0; y < rowsHere; ++y) {
    const uint8_t* in = tile_.data() + static_cast<size_t>(y) * kTileRowBytes;
    const size_t row = static_cast<size_t>(kTileSide * r + y) * stride + static_cast<size_t>(kTileSide) * c;
    for (int x = 0; x < columnsHere; ++x) {
      const uint8_t* p = in + 3 * (kTileSide - 1 - x);
      grey[row + x] = static_cast<uint8_t>((p[0] + 2 * p[1] + p[2] + 2) >> 2);
      blue[row + x] = p[0];
      green[row + x] = p[1];
      red[row + x] = p[2];
    }
  }
}

// The size and level checks come before SetRows, so a refused level leaves the image as it was.
bool FeatureImageBuilder::ReadImage(const PanoNode& node) {
  const int level = node.WorkingLevel();
  const int w = node.WorkingWidth(), h = node.WorkingHeight();
  if (!image_.Configured() || w != image_.Width() || h < 1 || h >= image_.RowCapacity()) return false;
  const TagPanoramaFileInfo& info = node.Reader().fileInfo;
  const int difference = info.max_zoom_level - level;
  if (difference < 0 || info.max_zoom_level >= kPanoMaxLevels) return false;
  image_.SetRows(h);
  for (int r = 0; r < info.level_rows[level]; ++r)
    for (int c = 0; c < info.level_columns[level]; ++c) {
      if (!DecodeTile(node, level, c, r, tile_.data())) {
        // An even distance is a whole power of two and can be averaged from the finest level; an
        // odd one needs the sqrt(2) resampling.
        const bool rebuilt = difference % 2 == 0 ? RebuildFromTop(node, c, r) : ResampleFromFiner(node, c, r);
        if (!rebuilt) return false;
      }
      CopyTile(c, r);
    }
  const int stride = image_.Stride();
  for (int k = 0; k < 4; ++k) {
    uint8_t* plane = image_.Plane(k);
    for (int y = 0; y < h; ++y) {
      uint8_t* row = plane + static_cast<size_t>(y) * stride;
      std::memcpy(row + w, row, static_cast<size_t>(stride - w));
    }
  }
  return true;
}

bool FeatureImageBuilder::Build(PanoNode& node, bool lidarMode) {
  if (!ReadImage(node)) return false;
  // This must come before the filters: BlurScale uses plane 1 as scratch and ShapeResponse
  // overwrites planes 1 to 3, where the colours are.
  lineFinder_.Run(image_, node);
  for (int s = 0; s < kFeatureScales; ++s) BlurScale(image_, s);
  const int shapes = lidarMode ? 7 : 5;
  // Outside lidar mode only scales 1 to 6 are searched, so each has a finer and a coarser
  // neighbour. Scales 0 and 7 are still filtered below for that comparison.
  const int firstScale = lidarMode ? 0 : 1, lastScale = lidarMode ? 7 : 6;
  FeatureStore& store = node.Features();
  for (int shape = 0; shape < shapes; ++shape) {
    // Shape 4 has the offsets of shape 3: its responses are still in the
    // planes (the detector only writes the scratch plane).
    if (shape != 4)
      for (int s = 0; s < kFeatureScales; ++s) ShapeResponse(image_, s, shape);
    for (int s = firstScale; s <= lastScale; ++s) FindKeypoints(image_, node, s, shape, lidarMode, store);
  }
  return true;
}

}  // namespace tessaro
