// The renderer state of a 16,384 x 8,192 panorama whose tiles are camera-like
// frames at quality 80 (a few distinct ones, repeated over every level), for
// the benchmarks of what is written from a finished pyramid.
#pragma once

#include <vector>

#include "stitch/core/OriRecords.h"
#include "stitch/output/JpegCodec.h"
#include "stitch/output/PanoPyramid.h"
#include "tests/support/PanoPyramidFixture.h"
#include "tests/support/TestFrames.h"

namespace benchsupport {

struct TiledPano {
  static constexpr int kTile = 256;
  static constexpr int kDistinctTiles = 64;

  TagRawImageInfo header{};
  PanoPyramid pyramid;
  std::vector<std::vector<unsigned char>> jpegs;

  TiledPano() {
    header.shootDateYear = 2024;
    header.shootDateMon = header.shootDateDay = 1;
    header.hdrMode = 2;
    pyramid.rawHeader = &header;
    testsupport::SetPyramidGeometry(pyramid, 28, 1000, 500, 0.0);
    for (int i = 0; i < kDistinctTiles; ++i) {
      const std::vector<unsigned char> bgr = MakeTestFrameBgr(kTile, kTile, static_cast<uint32_t>(i + 1));
      std::vector<unsigned char> yuv(JpgYuvSize(kTile, kTile, 0)), jpg(JpgBufBound(kTile, kTile, 0));
      jpg.resize(static_cast<size_t>(
          EncodeJpgBuf(jpg.data(), bgr.data(), yuv.data(), kTile, kTile, 0, 80, 0, jpg.size())));
      jpegs.push_back(jpg);
    }
    for (int v = 0; v <= pyramid.lastLevel; v += 2) {
      std::vector<PanoTileJpeg>& tiles = pyramid.levels[v].tiles;
      for (size_t i = 0; i < tiles.size(); ++i) {
        const std::vector<unsigned char>& j = jpegs[i % kDistinctTiles];
        tiles[i] = {j.data(), static_cast<uint32_t>(j.size())};
      }
    }
  }
  TiledPano(const TiledPano&) = delete;
  TiledPano& operator=(const TiledPano&) = delete;
};

}  // namespace benchsupport
