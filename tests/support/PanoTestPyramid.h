// Hand-built renderer states for the writer and reader tests: the pyramid
// geometry the renderer computes (level sizes shrinking by the square root
// of two, nested tile grids), small encoded tiles whose colour tells where
// they belong, and the container written from it.
#pragma once

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "stitch/core/StitchContext.h"
#include "stitch/output/PanoPyramid.h"
#include "stitch/output/PanoramaWriters.h"
#include "tests/support/OriWriter.h"
#include "tests/support/PanoPyramidFixture.h"

namespace panotest {

constexpr double kPi = 3.14159265358979323846;
constexpr int kTile = 256;

using Bytes = std::vector<uint8_t>;

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline bool Exists(const std::string& path) { return std::ifstream(path).good(); }

inline std::string TempPath(const std::string& name) { return ::testing::TempDir() + name; }

inline Bytes EncodeBgr(const Bytes& bgr, int w, int h, int subsampling, int quality = 90) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int result =
      tjCompress2(tj, bgr.data(), w, 3 * w, h, TJPF_BGR, &out, &size, subsampling, quality, TJFLAG_ACCURATEDCT);
  Bytes jpeg;
  if (result == 0) jpeg.assign(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  return jpeg;
}

// Decodes to blue, green, red pixels; empty when the stream does not decode.
inline Bytes DecodeBgr(const uint8_t* jpeg, size_t size, int* w, int* h, int* subsampling = nullptr) {
  tjhandle tj = tjInitDecompress();
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  Bytes bgr;
  if (tjDecompressHeader3(tj, jpeg, size, &width, &height, &subsamp, &colorspace) == 0) {
    bgr.resize(static_cast<size_t>(width) * height * 3);
    if (tjDecompress2(tj, jpeg, size, bgr.data(), width, 3 * width, height, TJPF_BGR, TJFLAG_ACCURATEDCT) != 0)
      bgr.clear();
  }
  tjDestroy(tj);
  *w = width;
  *h = height;
  if (subsampling) *subsampling = subsamp;
  return bgr;
}

// The colour of top-level tile (c, r) at tile pixel column i: blue and
// green name the tile, red rises across it, so that a tile in the wrong
// place or turned round shows.
inline void TileColour(int c, int r, int i, uint8_t* bgr) {
  bgr[0] = static_cast<uint8_t>(20 + (c * 37) % 215);
  bgr[1] = static_cast<uint8_t>(20 + (r * 53) % 215);
  bgr[2] = static_cast<uint8_t>(30 + i * 3 / 4);
}

inline Bytes TopTilePixels(int c, int r) {
  Bytes bgr(static_cast<size_t>(kTile) * kTile * 3);
  for (int y = 0; y < kTile; ++y)
    for (int x = 0; x < kTile; ++x) TileColour(c, r, x, &bgr[(static_cast<size_t>(y) * kTile + x) * 3]);
  return bgr;
}

// A renderer state with its own tile streams.
struct TestPano {
  PanoPyramid pyramid;
  TagRawImageInfo header{};
  std::vector<Bytes> jpegs;  // top-level tiles row-major, then the shared lower-level tile

  int Width() const { return pyramid.levels[0].width; }
  int Height() const { return pyramid.levels[0].height; }
  // Points the pyramid's tiles at the streams (after the vector stops growing).
  void Link();
};

inline void TestPano::Link() {
  pyramid.rawHeader = &header;
  PanoPyramidLevel& top = pyramid.levels[0];
  for (size_t i = 0; i < top.tiles.size(); ++i)
    top.tiles[i] = {jpegs[i].data(), static_cast<uint32_t>(jpegs[i].size())};
  for (int v = 2; v <= pyramid.lastLevel; v += 2)
    for (PanoTileJpeg& t : pyramid.levels[v].tiles) t = {jpegs.back().data(), static_cast<uint32_t>(jpegs.back().size())};
}

// The fixture captures' header, with exposure record 1 (the one a
// three-exposure capture's JPEGs describe) at 2,400 lines of 1,000 clocks
// = 1/50 s and ISO 200, fixed ISO, bias -2/3.
inline TagRawImageInfo TestHeader() {
  TagRawImageInfo h = testsupport::OriCapture::DefaultHeader(3, 2);
  h.isoMode = 1;
  h.evBiasMode = -2;
  SetExposure(h, 1, OriExposure{2400, 3000, 1000, 32});
  return h;
}

// The geometry the renderer gives a cell grid of nx x ny cells at level
// exponent c (level 0 is round(sqrt(2)^c) wide), starting at colatitude
// minY. Top-level tiles encoded with the given subsampling; every other even
// level shares one grey tile; odd levels have none.
inline std::unique_ptr<TestPano> MakeTestPano(int c, int nx, int ny, double minY, int subsampling) {
  std::unique_ptr<TestPano> pano(new TestPano);
  pano->header = TestHeader();
  PanoPyramid& p = pano->pyramid;
  testsupport::SetPyramidGeometry(p, c, nx, ny, minY);
  const PanoPyramidLevel& top = p.levels[0];
  for (int r = 0; r < top.rows; ++r)
    for (int col = 0; col < top.columns; ++col) pano->jpegs.push_back(EncodeBgr(TopTilePixels(col, r), kTile, kTile, subsampling));
  pano->jpegs.push_back(EncodeBgr(Bytes(static_cast<size_t>(kTile) * kTile * 3, 128), kTile, kTile, subsampling));
  pano->Link();
  return pano;
}

// Sets the job context the writers read.
inline void SetWriterContext(const std::string& outputPath, const std::string& name = "R2024_05_17_10_20_30") {
  StitchContext& context = *StitchContext::Instance();
  context.SetDefaults();
  context.SetOutputPath(outputPath.c_str());
  context.SetCaptureName(name.c_str());
  context.SetQuality(90);
}

// Writes the container of a pano to path (standard edition).
inline Bytes WriteContainer(TestPano& pano, const std::string& path) {
  SetWriterContext(path);
  EXPECT_EQ(WritePanoramaFilesFor(pano.pyramid, false), 0);
  return ReadFile(path);
}

// The picture the top-level tiles make: tile (c, r) at columns from
// W - 256 (c + 1), rows from 256 r, cut at the picture's edges.
inline Bytes ExpectedMosaic(const TestPano& pano) {
  const int W = pano.Width(), H = pano.Height();
  const PanoPyramidLevel& top = pano.pyramid.levels[0];
  Bytes picture(static_cast<size_t>(W) * H * 3, 0);
  for (int r = 0; r < top.rows; ++r)
    for (int c = 0; c < top.columns; ++c) {
      const Bytes& jpeg = pano.jpegs[static_cast<size_t>(r) * top.columns + c];
      int w = 0, h = 0;
      const Bytes tile = DecodeBgr(jpeg.data(), jpeg.size(), &w, &h);
      for (int y = 0; y < kTile; ++y)
        for (int x = 0; x < kTile; ++x) {
          const int px = W - kTile * (c + 1) + x, py = kTile * r + y;
          if (px < 0 || py >= H) continue;
          std::memcpy(&picture[(static_cast<size_t>(py) * W + px) * 3], &tile[(static_cast<size_t>(y) * kTile + x) * 3], 3);
        }
    }
  return picture;
}

}  // namespace panotest
