/*
 * Turns the selected depth points into a depth grid, a tiled point list and a top-down plan
 * picture, and appends them as tagged chunks to a finished container. AppendPointCloudToPno drives
 * it: it checks that the container has the expected tile layout, builds all the data in memory,
 * then writes the chunks in the order index, points, plan, grid. A failed append is cut back to
 * the old length, and the container gets its final name either way. The length must be taken
 * before the file is opened for appending, since the cut relies on it.
 */
#include "stitch/output/PointCloudChunks.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/ReplacingFile.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/TrigTables.h"
#include "stitch/output/DepthModule.h"
#include "stitch/output/PanoFileConfig.h"
#include "stitch/output/PanoFileReading.h"

namespace {

using trig::kPi;
using trig::kTwoPi;

// Weights above this count as filled. It lies well under the 0.01 that gap filling hands out, so
// filled-in cells count as filled in later passes.
constexpr double kGridFilled = 1e-9;
constexpr int kPlanMargin = 6;
// With the margin of 6 pixels on both sides, a clipped axis comes to at most 4084 + 12 = 4096
// pixels.
constexpr int kPlanMaxSpanCm = 4084;
constexpr int kCeilingReach = 20;       // pixels around a plan pixel searched for the ceiling
constexpr int kCeilingClearance = 300;  // millimetres below the highest point

void PutU16(std::vector<unsigned char>& out, size_t at, uint16_t v) {
  out[at] = static_cast<unsigned char>(v);
  out[at + 1] = static_cast<unsigned char>(v >> 8);
}

void PutU32(unsigned char* out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out[k] = static_cast<unsigned char>(v >> (8 * k));
}

// The shift makes the value positive before the cast, which cuts towards zero, so negative values
// round to the nearest as well: -2.7 becomes 9997.8, then 9997, then -3. This holds for v down to
// about -10000.
int Nearest(double v) { return static_cast<int>(v + 10000.5) - 10000; }

// The x, y, z position of a point in metres, camera at the origin.
struct Position {
  double x, y, z;
};

Position PointPosition(const TrigTables& tables, const DepthPoint& p) {
  double sinPolar, cosPolar, sinLon, cosLon;
  tables.SinCos(p.polar, &sinPolar, &cosPolar);
  tables.SinCos(p.longitude, &sinLon, &cosLon);
  return Position{p.range * sinPolar * cosLon, p.range * sinPolar * sinLon, p.range * cosPolar};
}

// The depth grid: weighted ranges of the points around each cell centre,
// gaps filled, as depth codes behind the 8-byte header.
std::vector<unsigned char> BuildDepthGrid(const std::vector<DepthPoint>& points, int selection) {
  const int W = kDepthGridColumns, H = kDepthGridRows;
  std::vector<double> sums(static_cast<size_t>(W) * H, 0.0), weights(sums.size(), 0.0);
  for (const DepthPoint& p : points) {
    if (!IsSelectedPoint(p, selection)) continue;
    // Longitude -pi maps to column 0 and polar angle 0 to pi maps to rows 0 to 256, which is why
    // the grid has 257 rows: both poles have a row of their own.
    const double gx = (p.longitude + kPi) * W / kTwoPi, gy = p.polar * 256 / kPi;
    const int cx = static_cast<int>(gx + 0.5), cy = static_cast<int>(gy + 0.5);
    // A point on the cell centre weighs 1, one at the cell's corner (half a cell off both ways)
    // weighs exp(-1), about 0.37.
    const double w = std::exp(-2 * ((gx - cx) * (gx - cx) + (gy - cy) * (gy - cy)));
    // Rounding can give column 512 just below longitude pi; the modulo brings it back to column 0,
    // while rows are clamped because the poles do not wrap.
    const size_t cell = static_cast<size_t>(std::min(std::max(cy, 0), H - 1)) * W + (cx + W) % W;
    sums[cell] += p.range * w;
    weights[cell] += w;
  }
  // From here on sums holds mean ranges, and weights only tells filled cells from empty ones.
  for (size_t i = 0; i < sums.size(); ++i)
    if (weights[i] > kGridFilled) sums[i] /= weights[i];
  // The first call completes the rows that hold at least one point; the second then fills rows
  // without points from the rows next to them. Swapping the calls would let neighbouring rows
  // blend into gaps that the row itself can fill.
  FillGridGaps(sums.data(), weights.data(), W, H, true);
  FillGridGaps(sums.data(), weights.data(), W, H, false);
  std::vector<unsigned char> grid(kDepthGridBytes, 0);
  PutU16(grid, 0, static_cast<uint16_t>(W));
  PutU16(grid, 2, static_cast<uint16_t>(H));
  // Cells stay unfilled only when no point reached the grid at all; they keep code 0.
  for (size_t i = 0; i < sums.size(); ++i)
    if (weights[i] > kGridFilled) PutU16(grid, 8 + 2 * i, CloudDepthCode(sums[i]));
  return grid;
}

// The point-cloud index and tile data.
struct CloudTiles {
  std::vector<unsigned char> index;
  std::vector<unsigned char> data;
};

// Sorts the points into tiles in two passes: the first counts the bytes for each tile, the running
// sum gives the offsets, and the second writes the records. Both passes must select and place
// points identically, or records would spill into the next tile's bytes.
CloudTiles BuildCloudTiles(const std::vector<DepthPoint>& points, int selection, int level, int cols, int rows,
                           int W, int H) {
  const size_t tiles = static_cast<size_t>(cols) * rows;
  std::vector<uint32_t> counts(tiles, 0), offsets(tiles, 0);
  auto pixelOf = [&](const DepthPoint& p, int* x, int* y) {
    *x = (static_cast<int>((p.longitude + kPi) * W / kTwoPi + 0.5) + W) % W;
    *y = std::min(std::max(static_cast<int>(p.polar * H / kPi + 0.5), 0), H - 1);
  };
  auto tileOf = [&](int x, int y) -> long {
    const int c = x / 512, r = y / 512;
    // Pixels beyond the index's tiles give -1, and both passes drop such points.
    if (c >= cols || r >= rows) return -1;
    return static_cast<long>(c) + static_cast<long>(cols) * r;
  };
  for (const DepthPoint& p : points) {
    if (!IsSelectedPoint(p, selection)) continue;
    int x, y;
    pixelOf(p, &x, &y);
    const long t = tileOf(x, y);
    if (t >= 0) counts[static_cast<size_t>(t)] += 4;
  }
  uint32_t total = 0;
  // Counts of 8, 0 and 4 bytes give offsets 0, 8 and 8: an empty tile shares its offset with the
  // next one and has size 0.
  for (size_t t = 0; t < tiles; ++t) {
    offsets[t] = total;
    total += counts[t];
  }
  CloudTiles out;
  out.index.assign(tiles * sizeof(TagMosaicIndexInfo), 0);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const size_t t = static_cast<size_t>(c) + static_cast<size_t>(cols) * r;
      TagMosaicIndexInfo entry{};
      entry.zoom_level = static_cast<uint16_t>(level);
      entry.column = static_cast<uint16_t>(c);
      entry.row = static_cast<uint16_t>(r);
      entry.offset = offsets[t];
      entry.size = counts[t];
      std::memcpy(&out.index[t * sizeof entry], &entry, sizeof entry);
    }
  out.data.assign(total, 0);
  // The counts now restart as write positions within the tiles, so the index entries must have
  // taken their sizes before this.
  std::fill(counts.begin(), counts.end(), 0);
  for (const DepthPoint& p : points) {
    if (!IsSelectedPoint(p, selection)) continue;
    int x, y;
    pixelOf(p, &x, &y);
    const long t = tileOf(x, y);
    if (t < 0) continue;
    const uint16_t d = CloudDepthCode(p.range);
    unsigned char* rec = &out.data[offsets[static_cast<size_t>(t)] + counts[static_cast<size_t>(t)]];
    counts[static_cast<size_t>(t)] += 4;
    // The four bytes pack 9 bits of x, 9 bits of y and a 14-bit depth code. For x = 301, y = 77
    // within the tile and d = 1000 they are 150, 38, 209 and 15: the halved coordinates, then the
    // low bit of each beside 7 bits of depth (104, the low part, and 7, the high part).
    rec[0] = static_cast<unsigned char>((x % 512) >> 1);
    rec[1] = static_cast<unsigned char>((y % 512) >> 1);
    rec[2] = static_cast<unsigned char>((x & 1) | ((d & 0x7F) << 1));
    rec[3] = static_cast<unsigned char>((y & 1) | (((d >> 7) & 0x7F) << 1));
  }
  return out;
}

// Clips one axis of the plan's extent to 40.84 m.
void ClipPlanAxis(double* mx, double* mn) {
  // The excess is in metres, from the span rounded to centimetres. An extent of 30 and -15 has
  // 4.16 m too much; its sum of 15 is larger, so the far side alone is cut, to 25.84.
  const double excess = 0.01 * (static_cast<int>(100 * (*mx - *mn) + 0.5) - kPlanMaxSpanCm);
  if (!(excess > 0)) return;
  const double sum = *mx + *mn;
  if (sum > excess) {
    *mx = *mx - 1e-9 - excess;
  } else if (sum < -excess) {
    *mn = *mn + 1e-9 + excess;
  } else {
    // Neither side can take the whole cut without becoming the shorter one, so both end up equally
    // long: 22 and -21 (excess 2.16) become about 20.42 and -20.42.
    const double oldMax = *mx, oldMin = *mn;
    *mx = oldMax - 1e-9 - sum / 2 - excess / 2;
    *mn = oldMin + 1e-9 - sum / 2 + excess / 2;
  }
}

struct PlanImage {
  int originX = 0, originY = 0;
  std::vector<unsigned char> png;  // empty when the encoding failed
};

PlanImage BuildPlan(const std::vector<DepthPoint>& points, const TrigTables& tables, int selection,
                    const PanoramaColours* colours) {
  // Starting from 0 keeps the camera inside the extent, and gives a plan of 12 x 12 pixels when no
  // point qualifies.
  double maxX = 0, minX = 0, maxY = 0, minY = 0;
  for (const DepthPoint& p : points) {
    // Only points within 0.36 degrees of the horizon set the plan's size. Points at other angles
    // are still drawn later where they fall inside it.
    if (!IsSelectedPoint(p, selection) || !(std::fabs(p.polar - kPi / 2) < 0.002 * kPi)) continue;
    const Position q = PointPosition(tables, p);
    maxX = std::max(maxX, q.x);
    minX = std::min(minX, q.x);
    maxY = std::max(maxY, q.y);
    minY = std::min(minY, q.y);
  }
  ClipPlanAxis(&maxY, &minY);
  ClipPlanAxis(&maxX, &minX);
  const int width = static_cast<int>(100 * (maxY - minY) + 0.5) + 2 * kPlanMargin;
  const int height = static_cast<int>(100 * (maxX - minX) + 0.5) + 2 * kPlanMargin;
  PlanImage plan;
  // This is the camera's pixel. Columns run against y and rows against x: with maxY = 5 the origin
  // column is 506, so a point at y = 5 lands on column 6 and one at y = -3 on column 806.
  plan.originX = static_cast<int>(100 * maxY + 0.5) + kPlanMargin;
  plan.originY = static_cast<int>(100 * maxX + 0.5) + kPlanMargin;
  const size_t n = static_cast<size_t>(width) * height;

  // Plan pixel and height in millimetres of a point; false outside the plan.
  auto place = [&](const DepthPoint& p, size_t* pixel, int* h) {
    const Position q = PointPosition(tables, p);
    const int col = plan.originX - Nearest(100 * q.y), row = plan.originY - Nearest(100 * q.x);
    if (col < 0 || col >= width || row < 0 || row >= height) return false;
    *pixel = static_cast<size_t>(row) * width + col;
    *h = std::min(std::max(Nearest(1000 * q.z), -32767), 32767);
    return true;
  };

  // The lowest value marks a pixel without points; heights are clamped to it, so none can lie
  // below the mark.
  std::vector<int16_t> top(n, -32767);
  for (const DepthPoint& p : points) {
    size_t pixel;
    int h;
    if (IsSelectedPoint(p, selection) && place(p, &pixel, &h)) top[pixel] = std::max<int16_t>(top[pixel], static_cast<int16_t>(h));
  }
  // Ceiling: the highest point within +-20 pixels less 300 mm, where that
  // lies above the camera; a separable running maximum.
  std::vector<int16_t> rowMax(n);
  // Taking the maximum along rows and then along columns covers the 41 x 41 window with 41 + 41
  // looks per pixel instead of 1681.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      int16_t m = -32767;
      for (int k = std::max(x - kCeilingReach, 0); k <= std::min(x + kCeilingReach, width - 1); ++k)
        m = std::max(m, top[static_cast<size_t>(y) * width + k]);
      rowMax[static_cast<size_t>(y) * width + x] = m;
    }
  std::vector<int32_t> ceiling(n);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      int m = -32767;
      for (int k = std::max(y - kCeilingReach, 0); k <= std::min(y + kCeilingReach, height - 1); ++k)
        m = std::max<int>(m, rowMax[static_cast<size_t>(k) * width + x]);
      // A highest point of 2600 mm gives a ceiling of 2300, and points from there up are left out
      // of the plan. Where nothing nearby rises above the camera, 32767 lets nearly every height
      // through.
      ceiling[static_cast<size_t>(y) * width + x] = m > 0 ? m - kCeilingClearance : 32767;
    }
  std::vector<int16_t>().swap(rowMax);

  // The first pass's heights have served for the ceiling; top now tracks the highest point below
  // it, and kept the index of that point. On equal heights the earlier point stays.
  std::fill(top.begin(), top.end(), -32767);
  std::vector<int32_t> kept(n, -1);
  for (size_t i = 0; i < points.size(); ++i) {
    size_t pixel;
    int h;
    if (!IsSelectedPoint(points[i], selection) || !place(points[i], &pixel, &h)) continue;
    if (h < ceiling[pixel] && h > top[pixel]) {
      top[pixel] = static_cast<int16_t>(h);
      kept[pixel] = static_cast<int32_t>(i);
    }
  }

  std::vector<unsigned char> rgba(n * 4, 0);
  // The outermost pixels stay transparent, whatever points fell on them.
  for (int y = 1; y < height - 1; ++y)
    for (int x = 1; x < width - 1; ++x) {
      const int32_t i = kept[static_cast<size_t>(y) * width + x];
      if (i < 0) continue;
      unsigned char* out = &rgba[(static_cast<size_t>(y) * width + x) * 4];
      if (!colours) {
        out[0] = out[1] = out[2] = out[3] = 255;
        continue;
      }
      const DepthPoint& p = points[static_cast<size_t>(i)];
      const unsigned char* pixel = colours->At(p.longitude, p.polar);
      // A colour with any channel at 0 leaves the pixel transparent, even though a point was kept
      // there.
      if (pixel[0] == 0 || pixel[1] == 0 || pixel[2] == 0) continue;
      out[0] = pixel[2];
      out[1] = pixel[1];
      out[2] = pixel[0];
      out[3] = 255;
    }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The size first, then the PNG into a buffer of that size; no larger than
  // 5 bytes a pixel.
  if (png_image_write_get_memory_size(image, size, 0, rgba.data(), 4 * width, nullptr) && size > 0 &&
      size <= 5 * n) {
    // The extra room is for PadPlanPng, which lengthens the picture in place.
    std::vector<unsigned char> png(static_cast<size_t>(size) + kPlanBlockMinBytes);
    png_alloc_size_t written = size;
    if (png_image_write_to_memory(&image, png.data(), &written, 0, rgba.data(), 4 * width, nullptr) && written > 0) {
      int pngSize = static_cast<int>(written);
      PadPlanPng(png.data(), &pngSize, kPlanBlockMinBytes);
      png.resize(static_cast<size_t>(pngSize));
      plan.png.swap(png);
    }
  }
  png_image_free(&image);
  return plan;
}

// The container's length before the append; -1 when it cannot be told.
long long FileLength(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The prefix is the tag and the length, low byte first. The length must be headBytes plus
// bodyBytes, as the caller passes it separately and nothing here compares them.
bool WriteChunk(std::FILE* file, uint16_t tag, uint32_t length, const void* head, size_t headBytes, const void* body,
                size_t bodyBytes) {
  unsigned char prefix[6];
  prefix[0] = static_cast<unsigned char>(tag);
  prefix[1] = static_cast<unsigned char>(tag >> 8);
  PutU32(prefix + 2, length);
  if (std::fwrite(prefix, 1, 6, file) != 6) return false;
  if (headBytes && std::fwrite(head, 1, headBytes, file) != headBytes) return false;
  return bodyBytes == 0 || std::fwrite(body, 1, bodyBytes, file) == bodyBytes;
}

// The container gets its final name in one rename, which replaces a file of
// that name whole; the context follows it. False when the rename failed.
bool RenameToFinal(StitchContext& context) {
  // Cutting off the extension needs a path of at least four characters, which
  // AppendPointCloudToPno checks first.
  const std::string path = context.outputPath;
  const std::string final = path.substr(0, path.size() - 4) + ".pno";
  if (final == path) return true;
  if (ReplacingFile::RenameOver(path.c_str(), final.c_str(), ReplacingFile::Sync::kDurable) != 0) return false;
  context.SetOutputPath(final.c_str());
  return true;
}

}  // namespace

uint16_t CloudDepthCode(double range) {
  // A range of 2.5 m gives 1250. The top code is the largest that fits the 14 bits of a point
  // record, and the negated test below sends NaN to 0.
  if (range >= 32.766) return 16383;
  if (!(range >= 0.001)) return 0;
  return static_cast<uint16_t>(static_cast<int>(500 * range + 0.5));
}

void FillGridGaps(double* values, double* weights, int width, int height, bool rowsOnly) {
  if (width <= 0 || height <= 0) return;
  bool emptyLeft = true, filledAny = true;
  // A pass that fills nothing ends the loop, so a grid or row without a single filled cell does
  // not keep it running.
  while (emptyLeft && filledAny) {
    emptyLeft = false;
    filledAny = false;
    for (int i = 0; i < height; ++i)
      for (int l = 0; l < width; ++l) {
        const size_t cell = static_cast<size_t>(i) * width + l;
        if (weights[cell] > kGridFilled || weights[cell] < -0.5) continue;
        const int r0 = rowsOnly ? i : std::max(i - 1, 0), r1 = rowsOnly ? i : std::min(i + 1, height - 1);
        double sum = 0;
        int count = 0;
        for (int r = r0; r <= r1; ++r)
          for (int d = -1; d <= 1; ++d) {
            // Columns wrap, so column 0 has the last column as its left neighbour; rows are
            // clamped at the first and last.
            const size_t n = static_cast<size_t>(r) * width + ((l + d) % width + width) % width;
            if (weights[n] > kGridFilled) {
              sum += values[n];
              ++count;
            }
          }
        if (count > 0) {
          values[cell] = sum / count;
          // The mark -1 hides the cell from its neighbours for the rest of this pass, so the
          // result does not depend on the scan direction. The loop below turns it into a filled
          // weight for the next pass.
          weights[cell] = -1;
          filledAny = true;
        } else {
          emptyLeft = true;
        }
      }
    for (int k = 0; k < width * height; ++k)
      if (weights[k] < -0.5) weights[k] = 0.01;
  }
}

void PadPlanPng(unsigned char* png, int* pngSize, int minBlock) {
  // A 600-byte PNG lacks 1040 - 16 - 600 = 424 bytes: 412 data bytes and the 12-byte frame make up
  // exactly that. When fewer than 20 are missing, the smallest chunk still adds 20, so the block
  // ends slightly longer than minBlock.
  const int missing = minBlock - kPlanHeaderBytes - *pngSize;
  if (missing <= 0 || *pngSize < 12) return;
  // A tEXt chunk: length, type, keyword and its zero, spaces, CRC: 12 bytes
  // of frame around the data.
  const int dataBytes = std::max(missing - 12, 8);
  // IEND carries no data and so takes 12 bytes. It is saved first because the new chunk is written
  // over it, and it must come last again.
  const int at = *pngSize - 12;  // IEND
  unsigned char iend[12];
  std::memcpy(iend, png + at, 12);
  unsigned char* chunk = png + at;
  // PNG stores numbers high byte first, unlike the container's own chunks.
  for (int k = 0; k < 4; ++k) chunk[k] = static_cast<unsigned char>(dataBytes >> (8 * (3 - k)));
  std::memcpy(chunk + 4, "tEXt", 4);
  // Eight bytes take in the string's closing zero, which separates the keyword from the text.
  std::memcpy(chunk + 8, "Comment", 8);
  std::memset(chunk + 16, ' ', static_cast<size_t>(dataBytes - 8));
  // The CRC covers the type and the data but not the length field, hence the start at chunk + 4.
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), chunk + 4, static_cast<uInt>(4 + dataBytes));
  for (int k = 0; k < 4; ++k) chunk[8 + dataBytes + k] = static_cast<unsigned char>(crc >> (8 * (3 - k)));
  std::memcpy(chunk + 12 + dataBytes, iend, 12);
  *pngSize += 12 + dataBytes;
}

bool AppendPointCloudToPno(DepthModule& module, int selection, const PanoramaColours* colours) {
  StitchContext* context = StitchContext::Existing();
  if (!context || context->outputPath.size() < 4) return false;
  const std::string path = context->outputPath;
  TagPanoramaFileInfo info;
  if (ReadPanoFileInfo(info, path.c_str()) != kPanoRead) return false;
  const int n = info.max_zoom_level;
  // Only containers whose readers find the 32 x 16 tile index of zoom level
  // 10 get the chunks.
  if (n != kCloudTopZoomLevel || info.level_columns[n - 2] != kCloudIndexColumns ||
      info.level_rows[n - 2] != kCloudIndexRows || info.level_width[n] <= 0 || info.level_height[n] <= 0) {
    RenameToFinal(*context);
    return false;
  }
  const int W = info.level_width[n], H = info.level_height[n];
  const int32_t levels[2] = {context->levelAnglesSet ? 0 : context->stitchTemplate.levelledAngles[0],
                             context->levelAnglesSet ? 0 : context->stitchTemplate.levelledAngles[1]};
  // Colours of another size are dropped, and the plan then shows its points in white.
  if (colours && (colours->width != W || colours->height != H)) colours = nullptr;

  const std::vector<DepthPoint>& points = module.Points();
  const TrigTables& tables = *TrigTables::Instance();
  bool ok = false;
  try {
    // Everything is built before the file is opened, so running out of memory here leaves the
    // container's bytes untouched.
    const std::vector<unsigned char> grid = BuildDepthGrid(points, selection);
    const CloudTiles cloud = BuildCloudTiles(points, selection, n - 2, kCloudIndexColumns, kCloudIndexRows, W, H);
    const PlanImage plan = BuildPlan(points, tables, selection, colours);

    const PanoFileConfig& config = PanoFileConfig::Instance();
    const long long before = FileLength(path.c_str());
    std::FILE* file = before >= 0 ? std::fopen(path.c_str(), "ab") : nullptr;
    if (file) {
      ok = WriteChunk(file, config.cloudIndexTag, static_cast<uint32_t>(cloud.index.size()), nullptr, 0,
                      cloud.index.data(), cloud.index.size()) &&
           WriteChunk(file, config.cloudDataTag, static_cast<uint32_t>(cloud.data.size()), nullptr, 0,
                      cloud.data.data(), cloud.data.size());
      if (ok && !plan.png.empty()) {
        unsigned char head[kPlanHeaderBytes];
        PutU32(head, static_cast<uint32_t>(plan.originX));
        PutU32(head + 4, static_cast<uint32_t>(plan.originY));
        PutU32(head + 8, static_cast<uint32_t>(levels[0]));
        PutU32(head + 12, static_cast<uint32_t>(levels[1]));
        ok = WriteChunk(file, config.planTag, static_cast<uint32_t>(plan.png.size() + kPlanHeaderBytes), head,
                        sizeof head, plan.png.data(), plan.png.size()) &&
             WriteChunk(file, config.modelTag, kDepthGridBytes, nullptr, 0, grid.data(), grid.size());
      } else {
        ok = false;
      }
      // Flush and close stand before "&& ok" so that they run after a failed write too. Buffered
      // bytes may fail to reach the disk only here, and the file must be closed before the cut, or
      // leftover bytes could be written behind it.
      ok = (std::fflush(file) == 0) && ok;
      ok = (std::fclose(file) == 0) && ok;
      // A container is published whole or as it was: a failed append is cut
      // off again (should even that fail, the readers stop at the broken chunk).
      if (!ok) {
        const int cut = truncate(path.c_str(), static_cast<off_t>(before));
        (void)cut;
      }
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  // The rename comes first so that it happens even when the append failed; the result is true only
  // if both succeeded.
  return RenameToFinal(*context) && ok;
}
