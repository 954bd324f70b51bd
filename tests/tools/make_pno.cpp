// make_pno: writes a tiled panorama container (".pno") for manual and
// scripted tests of the desktop programs, valid or broken in one way.
//
//   make_pno OUT.pno [--top 10|11|12] [--polar MIN MAX] [--depth] [--depth-before-tiles]
//            [--embed BEFORE AFTER] [--markers] [--textured] [--name TEXT] [--id 14LETTERS] [--defect NAME]
//
// --textured paints every tile with fine noise, so that its JPEG has about
// the size of a photograph's tile (some 20 to 30 KB) rather than a flat
// colour's.
//
// Prints the container's offset and length inside the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "tests/support/PanoTestWriter.h"

namespace {

using testsupport::PanoDefect;

// Ties each name accepted by --defect to the one break the writer makes. Usage prints this table
// and main searches it, so a row added here reaches both. Names must stay unique: the search runs
// to the end, and a later duplicate would win.
const struct {
  const char* name;
  PanoDefect defect;
} kDefects[] = {
    {"wrong-magic", PanoDefect::kWrongMagic},
    {"truncated-tiles", PanoDefect::kTruncatedTiles},
    {"length-wraps", PanoDefect::kChunkLengthWraps},
    {"index-out-of-order", PanoDefect::kIndexOutOfOrder},
    {"tile-offset-over-limit", PanoDefect::kTileOffsetOverLimit},
    {"tile-size-over-limit", PanoDefect::kTileSizeOverLimit},
    {"tile-data-short", PanoDefect::kTileDataShort},
    {"no-tile-data", PanoDefect::kNoTileData},
    {"index-before-file-info", PanoDefect::kIndexBeforeFileInfo},
    {"tile-data-before-index", PanoDefect::kTileDataBeforeIndex},
    {"cloud-data-before-index", PanoDefect::kCloudDataBeforeIndex},
    {"repeated-raw-header", PanoDefect::kRepeatedRawHeader},
    {"repeated-file-info", PanoDefect::kRepeatedFileInfo},
    {"repeated-index", PanoDefect::kRepeatedIndex},
    {"hour-24", PanoDefect::kHour24},
    {"identifier-13", PanoDefect::kIdentifier13},
    {"identifier-15", PanoDefect::kIdentifier15},
};

// Returns 2 so that main can write "return Usage()" for a bad command line; a failed write returns
// 1 instead.
int Usage() {
  std::fprintf(stderr,
               "usage: make_pno OUT.pno [--top 10|11|12] [--polar MIN MAX] [--depth] [--depth-before-tiles]\n"
               "                [--embed BEFORE AFTER] [--markers] [--textured] [--name TEXT] [--id 14LETTERS]\n"
               "                [--defect NAME]\n"
               "defects:");
  for (const auto& d : kDefects) std::fprintf(stderr, " %s", d.name);
  std::fprintf(stderr, "\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The output path must come first, so an option in its place is refused rather than taken as a
  // file name.
  if (argc < 2 || argv[1][0] == '-') return Usage();
  testsupport::PanoTestOptions o;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // An option that lacks its value fails its own condition and falls through to the final else,
    // which prints the usage.
    const bool more = i + 1 < argc;
    if (a == "--top" && more) {
      // atoi gives 0 for text that is not a number, and the range check then refuses it.
      o.topLevel = std::atoi(argv[++i]);
      if (o.topLevel < 10 || o.topLevel > 12) return Usage();
    } else if (a == "--polar" && i + 2 < argc) {
      o.polarMin = std::atof(argv[++i]);
      o.polarMax = std::atof(argv[++i]);
    } else if (a == "--depth") {
      o.pointCloud = o.plan = o.depthGrid = true;
    } else if (a == "--depth-before-tiles") {
      // Sets the depth parts as well, so --depth need not be given with it.
      o.pointCloud = o.plan = o.depthGrid = o.depthBeforeTiles = true;
    } else if (a == "--embed" && i + 2 < argc) {
      o.embedOffset = std::atoll(argv[++i]);
      o.trailingBytes = std::atoll(argv[++i]);
      if (o.embedOffset < 0 || o.trailingBytes < 0) return Usage();
    } else if (a == "--markers") {
      o.markerTiles = true;
    } else if (a == "--textured") {
      o.painter = [](int level, int column, int row, uint8_t* rgb) {
        // The seed depends only on the tile's place, so a tile gets the same noise on every run.
        // Level 10, column 2, row 1 gives 79190 + 209458 + 1299709 + 1 = 1588358.
        uint32_t state = static_cast<uint32_t>(level * 7919 + column * 104729 + row * 1299709 + 1);
        for (int y = 0; y < 256; ++y) {
          for (int x = 0; x < 256; ++x) {
            // The state carries on from pixel to pixel across the whole tile. Its unsigned
            // arithmetic wraps modulo 2^32, which is well defined.
            state = state * 1664525u + 1013904223u;
            // Takes the top four bits because the low bits of such a generator repeat after short
            // periods.
            const int noise = static_cast<int>(state >> 28);  // 0..15
            uint8_t* p = rgb + 3 * (256 * y + x);
            // The sums stay within a byte: red peaks at 96 + 127 + 15 = 238, green at 206 and blue
            // at 143.
            p[0] = static_cast<uint8_t>(96 + (x >> 1) + noise);
            p[1] = static_cast<uint8_t>(64 + (y >> 1) + noise);
            p[2] = static_cast<uint8_t>(128 + noise);
          }
        }
      };
    } else if (a == "--name" && more) {
      o.name = argv[++i];
    } else if (a == "--id" && more) {
      o.identifier = argv[++i];
    } else if (a == "--defect" && more) {
      const std::string name = argv[++i];
      bool found = false;
      for (const auto& d : kDefects)
        if (name == d.name) {
          o.defect = d.defect;
          found = true;
        }
      if (!found) return Usage();
    } else {
      return Usage();
    }
  }
  testsupport::PanoTestFile file;
  try {
    // The writer can fail by returning false or by throwing; both end in exit code 1, and nothing
    // is printed to stdout.
    if (!testsupport::WritePanoTestFile(argv[1], o, &file)) {
      std::fprintf(stderr, "make_pno: cannot write %s\n", argv[1]);
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_pno: %s\n", e.what());
    return 1;
  }
  std::printf("offset %lld length %d\n", static_cast<long long>(file.offset), file.length);
  return 0;
}
