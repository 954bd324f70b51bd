// The depth outputs of a depth capture: depth image, coloured point list,
// textured mesh, and in the standard edition the depth chunks of the
// container.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "common/ReplacingFile.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/core/TrigTables.h"
#include "stitch/output/DepthModule.h"
#include "stitch/output/DepthRaster.h"
#include "stitch/output/PanoFileReading.h"
#include "stitch/output/PanoJpegFiles.h"
#include "stitch/output/PointCloudChunks.h"
#include "stitch/output/WavefrontWriter.h"

namespace {

using trig::kPi;
using trig::kTwoPi;

// 16 MiB of text is gathered before each write, so the file is not written point by point.
constexpr size_t kPointListBlock = 16u << 20;

void ReportStage(int stage) { StitchStatus::Instance()->WriteStatusByte(kStatusStage, stage); }

// A zeroed picture of width x rows pixels; null when the memory is not there.
std::unique_ptr<PanoramaColours> NewColours(int width, int height, int rows) {
  // Rows may exceed height, for the square texture's lower half, but never fall short of it, since
  // At picks rows up to height - 1.
  if (width <= 0 || height <= 0 || rows < height) return nullptr;
  std::unique_ptr<PanoramaColours> colours(new PanoramaColours);
  // The buffer comes from calloc and must be released with free, which PanoramaColours::Free does.
  // The cast comes first so that the product is formed in size_t and not in int.
  colours->pixels.reset(static_cast<unsigned char*>(std::calloc(static_cast<size_t>(width) * rows * 3, 1)));
  if (!colours->pixels) return nullptr;
  colours->width = width;
  colours->height = height;
  colours->rows = rows;
  return colours;
}

}  // namespace

void PanoramaColours::Free::operator()(unsigned char* p) const { std::free(p); }

const unsigned char* PanoramaColours::At(double longitude, double polar) const {
  const double span = polarBottom - polarTop;
  // With height 1000 and the whole sphere, polar pi/2 gives row 500. Polar pi would give 1000 and
  // is clamped to 999; directions beyond a cropped picture's edges take its edge row.
  const int row = std::min(std::max(static_cast<int>((polar - polarTop) * height / span + 0.5), 0), height - 1);
  const int x = static_cast<int>((longitude + kPi) * width / kTwoPi + 0.5);
  // Mirrors the index and wraps it into the row. With width 2000, longitude 0 gives x 1000 and
  // column 2999 % 2000 = 999; longitudes -pi and pi give x 0 and 2000, and both land on column
  // 1999.
  const int column = ((2 * width - 1 - x) % width + width) % width;
  return Pixel(row, column);
}

bool IsSelectedPoint(const DepthPoint& point, int selection) {
  if (point.flags & (kDepthInvalid | kDepthIsolated | kDepthOccluded | kDepthLegSector)) return false;
  const bool back = (point.flags & kDepthBackHalf) != 0;
  // A selection outside 0 to 2 matches no point.
  return selection == 2 || (selection == 0 && !back) || (selection == 1 && back);
}

void ContextPanoramaSize(int* width, int* height) {
  const StitchContext* context = StitchContext::Existing();
  // Without a job context level 28 is taken, which gives 2^14 = 16384 by 8192.
  const int level = context ? context->levelExponent : 28;
  const int w = static_cast<int>(std::lround(std::pow(std::sqrt(2.0), level)));
  *width = w;
  *height = w / 2;
}

std::unique_ptr<PanoramaColours> ReadContainerColours(const char* path, const char* outPath, bool square,
                                                      int chromaFlag, int quality, int* result) {
  *result = kPanoJpegNoContainer;
  // The picture is sized from the container's own top level.
  TagPanoramaFileInfo info;
  if (!path || ReadPanoFileInfo(info, path) != kPanoRead) return nullptr;
  const int top = info.max_zoom_level;
  // The level indexes the size arrays, so it is checked first. The negated comparison also refuses
  // NaN edges, and a positive span is required because At divides by it.
  if (top < 0 || top >= kPanoMaxLevels || !(info.output_max_y > info.output_min_y)) return nullptr;
  const int width = info.level_width[top], height = info.level_height[top];
  std::unique_ptr<PanoramaColours> colours = NewColours(width, height, square ? width : height);
  if (!colours) return nullptr;
  colours->polarTop = info.output_min_y;
  colours->polarBottom = info.output_max_y;
  const size_t bytes = static_cast<size_t>(width) * colours->rows * 3;
  *result = WritePanoViewJpg(colours->pixels.get(), bytes, path, outPath ? outPath : "", chromaFlag, quality,
                             square ? 1 : 0);
  if (*result < 0) return nullptr;
  return colours;
}

std::string DepthModule::OutputBase() {
  const StitchContext* context = StitchContext::Existing();
  // The last four characters are cut without looking for a dot, which suits extensions such as
  // ".jpg". A path of four or fewer characters gives an empty base, which WriteDepthPngs and
  // WriteMeshFiles refuse.
  if (!context || context->outputPath.size() < 4) return std::string();
  return context->outputPath.substr(0, context->outputPath.size() - 4);
}

int DepthModule::WriteDepthOutputs(bool depthImage, bool pointList, int meshMode) {
  // The leg flags must be set before any output is made, because IsSelectedPoint drops points by
  // them. The marking also precedes the alignment, which changes the directions.
  MarkLegSectors();
  const StitchContext* context = StitchContext::Existing();
  if (context && context->levelAnglesSet) AlignToPanorama();

  int width, height;
  ContextPanoramaSize(&width, &height);
  bool written = true;
  std::unique_ptr<PanoramaColours> colours;
#if LUMISK_PRO_EDITION
  if (meshMode > 0 || pointList) colours = WriteColourOutputs(2, pointList, meshMode > 0, &written);
#else
  // Runs even when neither file is asked for, because the container chunks take their colours from
  // this picture. In that case written stays true even if the picture cannot be read.
  colours = WriteColourOutputs(2, pointList, meshMode > 0, &written);
  AppendPointCloudToPno(*this, 2, colours.get());
#endif
  // The mesh files need a texture width even without a picture; the context's panorama width
  // stands in.
  const int textureWidth = colours ? colours->width : width;
  // Frees the picture before the mesh is built. A square one of 16384 pixels a side takes about
  // 805 million bytes.
  colours.reset();
  ReportStage(24);

  if (meshMode > 0 || depthImage) {
    const bool built = BuildMesh(2, meshMode == 2);
    ReportStage(25);
    // The write stands left of the old result, so an earlier failure does not stop this file from
    // being made, yet still shows in the final result.
    if (depthImage) written = (built && WriteDepthPngs()) && written;
    ReportStage(26);
    if (meshMode > 0) written = (built && WriteMeshFiles(textureWidth)) && written;
    ReportStage(27);
    mesh_.Clear();
  }
  ReportStage(28);
  return written ? kDepthOutputsDone : kDepthOutputFailed;
}

std::unique_ptr<PanoramaColours> DepthModule::WriteColourOutputs(int selection, bool pointList, bool squareTexture,
                                                                 bool* written) {
  *written = !(pointList || squareTexture);
  const StitchContext* context = StitchContext::Existing();
  if (!context) return nullptr;
  const std::string base = OutputBase();
  const std::string texture = squareTexture ? base + "_u1_v1.jpg" : std::string();
  std::unique_ptr<PanoramaColours> colours;
#if LUMISK_PRO_EDITION
  // The Pro panorama is a JPEG only with output format 0; other formats
  // give nothing to colour from.
  if (context->outputFormat != 0) return nullptr;
  int width, height;
  ContextPanoramaSize(&width, &height);
  colours = NewColours(width, height, squareTexture ? width : height);
  if (!colours) return nullptr;
  const int result = ReencodeJpgFile(colours->pixels.get(), width, height, (base + ".jpg").c_str(), texture.c_str(),
                                     context->jpgTypeFlag, context->quality, squareTexture ? 1 : 0);
#else
  int result = kPanoJpegNoContainer;
  colours = ReadContainerColours(context->outputPath.c_str(), texture.c_str(), squareTexture, context->jpgTypeFlag,
                                 context->quality, &result);
#endif
  // A picture that did not decode colours nothing: no point list from it.
  if (!colours || result < 0) return nullptr;
  bool ok = true;
  if (pointList) ok = WritePointCloudPts(selection, *colours);
  *written = ok;
  return colours;
}

// Writes one text line per selected point: x, y and z in metres with z towards the zenith, then
// the colour. A range of 2 at polar angle pi/2 and longitude 0 gives x 2, y 0 and z 0, within the
// precision of the tables.
bool DepthModule::WritePointCloudPts(int selection, const PanoramaColours& colours) {
  const int W = colours.width, H = colours.height;
  if (!colours.pixels || W <= 0 || H <= 0) return false;
  ReplacingFile file(OutputBase() + ".pts");
  if (!file.Create()) return false;
  std::vector<char> block;
  try {
    block.resize(kPointListBlock);
  } catch (const std::bad_alloc&) {
    return false;
  }
  size_t used = 0;
  bool ok = true;
  for (const DepthPoint& p : points_) {
    if (!IsSelectedPoint(p, selection)) continue;
    const unsigned char* pixel = colours.At(p.longitude, p.polar);
    // One zero channel is enough to leave the point out, so the zeroed pixels NewColours starts
    // with give no points.
    if (pixel[0] == 0 || pixel[1] == 0 || pixel[2] == 0) continue;
    double sinPolar, cosPolar, sinLon, cosLon;
    tables_->SinCos(p.polar, &sinPolar, &cosPolar);
    tables_->SinCos(p.longitude, &sinLon, &cosLon);
    char line[160];
    // The picture stores blue, green, red; the indices run backwards to write red first.
    const int n = std::snprintf(line, sizeof line, "%.3f %.3f %.3f %d %d %d\r\n", p.range * sinPolar * cosLon,
                                p.range * sinPolar * sinLon, p.range * cosPolar, pixel[2], pixel[1], pixel[0]);
    // snprintf returns the length the full text would need, so a value of 160 or more means the
    // line was cut; such a line is skipped.
    if (n <= 0 || n >= static_cast<int>(sizeof line)) continue;
    // Flushes before a line that would reach the end of the block. The fill count is reset even
    // after a failed write, which keeps the copy below within the block while ok stays false to
    // the end.
    if (used + static_cast<size_t>(n) >= kPointListBlock) {
      ok = ok && file.Write(block.data(), used);
      used = 0;
    }
    std::copy(line, line + n, block.begin() + static_cast<std::ptrdiff_t>(used));
    used += static_cast<size_t>(n);
  }
  ok = ok && file.Write(block.data(), used);
  // Commit is reached only when every block was written.
  return ok && file.Commit();
}

bool DepthModule::BuildMesh(int selection, bool meshOption) {
  mesh_.Clear();
  int count = 0;
  // Reserve needs the count up front and AddVertex returns null beyond it, so both loops must
  // apply the same selection test.
  for (const DepthPoint& p : points_) count += IsSelectedPoint(p, selection) ? 1 : 0;
  if (!mesh_.Reserve(count)) return false;
  for (const DepthPoint& p : points_)
    if (IsSelectedPoint(p, selection)) mesh_.AddVertex(p.flags, p.longitude, p.polar, p.range);
  return mesh_.Build(meshOption);
}

bool DepthModule::WriteDepthPngs() {
  int width, height;
  ContextPanoramaSize(&width, &height);
  const std::string target = OutputBase() + "_depth.png";
  if (OutputBase().empty()) return false;
  std::vector<uint16_t> raster;
  try {
    raster.resize(static_cast<size_t>(width) * height);
  } catch (const std::bad_alloc&) {
    return false;
  }
  RasterizeMeshDepth(mesh_, raster.data(), width, height);

  ReplacingFile file(target);
  if (!file.Create()) return false;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  // One linear grey channel of 16 bits, so each depth code fills one sample.
  image.format = PNG_FORMAT_LINEAR_Y;
  image.flags = PNG_IMAGE_FLAG_FAST;
  // For 16-bit formats libpng counts the row stride in samples, not bytes, hence plain width. The
  // 0 before the raster keeps it from reducing the samples to 8 bits.
  const bool encoded = png_image_write_to_stdio(&image, file.Stream(), 0, raster.data(), width, nullptr) != 0;
  png_image_free(&image);
  return encoded && file.Commit();
}

bool DepthModule::WriteMeshFiles(int textureWidth) {
  const std::string base = OutputBase();
  if (base.empty()) return false;
  return WriteObjMtl(mesh_, textureWidth, (base + ".obj").c_str());
}
