// The linking library's panorama reader and node on any bytes: a read ends
// with one of its codes, and a node asked for depths, its camera height,
// its pose and its tiles reads nothing outside the file's bytes; its working
// image is built from its tiles (or refused) within the image's planes.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libs/tessaro/DecodeJpegTile.h"
#include "libs/tessaro/FeatureImageBuilder.h"
#include "libs/tessaro/PanoNode.h"
#include "tests/fuzz/FuzzScratch.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzzsupport::WriteScratchFile("node.pno", data, size);
  tessaro::PanoNode node(path);
  const tessaro::PnoNodeReader& reader = node.Reader();
  const int result = tessaro::PnoNodeReader().Read(path);
  Require(result <= 0 && result >= tessaro::kPnoMissingChunk && result != tessaro::kPnoCannotOpen);
  Require(reader.valid == (result == 0));
  if (!reader.valid) return 0;

  const double pi = 3.141592653589793;
  const double directions[][2] = {{0, 0}, {pi, 1.0}, {-pi, pi}, {2.5, 3.14}, {-1.0, 100.0}, {1e300, -1e300}};
  // Polar angles past the grid's last rows extrapolate; only the reads matter.
  const bool grid = node.DepthAt(0, 1) != -1;
  for (const auto& d : directions) {
    const double depth = node.DepthAt(d[0], d[1]);
    Require(grid || depth == -1);
  }
  const double height = node.EstimateCameraHeight();
  Require(height == -1 || (height >= 0 && height < 16.384));
  double matrix[9];
  node.GetRotationMatrix(matrix);

  // Every tile's bytes lie inside the file; a few are decoded.
  std::vector<uint8_t> bgr(tessaro::kTileSide * tessaro::kTileRowBytes);
  int decoded = 0;
  const TagPanoramaFileInfo& info = reader.fileInfo;
  for (int level = 0; level <= info.max_zoom_level; ++level)
    for (int row = 0; row < info.level_rows[level]; ++row)
      for (int column = 0; column < info.level_columns[level]; ++column) {
        int length = 0;
        const uint8_t* jpeg = reader.TileJpeg(level, column, row, &length);
        if (!jpeg) continue;
        Require(jpeg >= reader.buffer.data() && jpeg + length <= reader.buffer.data() + reader.buffer.size());
        if (decoded++ < 4) tessaro::DecodeJpegTile(jpeg, length, bgr.data());
      }

  // The working image from the tiles, rebuilt from finer levels where they
  // have no data; its planes are made once.
  static tessaro::FeatureImageBuilder builder;
  if (!builder.Image().Configured()) Require(builder.Configure(2048));
  if (builder.ReadImage(node)) Require(builder.Image().Rows() == node.WorkingHeight() && node.WorkingWidth() == 2048);
  return 0;
}
