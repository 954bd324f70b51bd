// Writing a 16,384 x 8,192 tiled container and converting it to one JPEG
// (ConvertPNOtoJPG), beside the bare TurboJPEG work inside the conversion:
// decoding every top-level tile to planes and one encode of the full-size
// planes. Each case reports its peak resident memory above what the process
// held before it (the peak is reset before every case).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "stitch/job/LumiskApi.h"
#include "stitch/core/StitchContext.h"
#include "stitch/output/JpegCodec.h"
#include "stitch/output/PanoramaWriters.h"
#include "tests/support/PanoPyramidFixture.h"
#include "tests/support/TestFrames.h"

namespace {

constexpr int kTile = 256;
constexpr int kDistinctTiles = 64;

long StatusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.compare(0, std::string(key).size(), key) == 0) return std::atol(line.c_str() + std::string(key).size());
  return 0;
}

// Resets the resident-memory peak; returns the current resident size.
long ResetPeak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
  return StatusKb("VmRSS:");
}

void ReportPeak(benchmark::State& state, long baseKb) {
  state.counters["peak_MB"] = static_cast<double>(StatusKb("VmHWM:") - baseKb) / 1024.0;
}

// The renderer state of a 16,384 x 8,192 panorama whose tiles are camera-like
// frames at quality 80 (a few distinct ones, repeated).
struct BenchPano {
  TagRawImageInfo header{};
  PanoPyramid pyramid;
  std::vector<std::vector<unsigned char>> jpegs;
  std::string path = "/tmp/lumisk_bench_pano.pno";

  BenchPano() {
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
    StitchContext& context = *StitchContext::Instance();
    context.SetOutputPath(path.c_str());
    context.SetCaptureName("BENCH2024_01_01_00_00_00");
  }
  ~BenchPano() { std::remove(path.c_str()); }
};

BenchPano& Pano() {
  static BenchPano pano;
  return pano;
}

void WriteContainer(benchmark::State& state) {
  BenchPano& pano = Pano();
  const long base = ResetPeak();
  for (auto _ : state) {
    if (WritePanoramaFilesFor(pano.pyramid, false) != 0) state.SkipWithError("write failed");
  }
  ReportPeak(state, base);
  std::ifstream in(pano.path, std::ios::binary | std::ios::ate);
  state.counters["file_MB"] = static_cast<double>(in.tellg()) / (1024.0 * 1024.0);
}

void ConvertToJpeg(benchmark::State& state) {
  BenchPano& pano = Pano();
  if (WritePanoramaFilesFor(pano.pyramid, false) != 0) state.SkipWithError("write failed");
  const std::string out = "/tmp/lumisk_bench_pano.jpg";
  const long base = ResetPeak();
  for (auto _ : state) {
    if (ConvertPNOtoJPG(pano.path.c_str(), out.c_str(), 0, 80) != 0) state.SkipWithError("conversion failed");
  }
  ReportPeak(state, base);
  std::ifstream in(out, std::ios::binary | std::ios::ate);
  state.counters["jpeg_MB"] = static_cast<double>(in.tellg()) / (1024.0 * 1024.0);
  std::remove(out.c_str());
}

// Bare TurboJPEG: every top-level tile decoded to planes with one handle.
void BareTileDecodes(benchmark::State& state) {
  BenchPano& pano = Pano();
  const PanoPyramidLevel& top = pano.pyramid.levels[0];
  std::vector<unsigned char> yuv(3 * kTile * kTile);
  tjhandle tj = tjInitDecompress();
  const long base = ResetPeak();
  for (auto _ : state) {
    for (const PanoTileJpeg& t : top.tiles)
      tjDecompressToYUV2(tj, t.data, t.size, yuv.data(), kTile, 1, kTile, TJFLAG_ACCURATEDCT);
  }
  ReportPeak(state, base);
  tjDestroy(tj);
  state.counters["tiles"] = static_cast<double>(top.tiles.size());
}

// Bare TurboJPEG: one 4:2:0 encode of the full-size planes (those of the
// converted picture, decoded outside the timing).
void BareEncode(benchmark::State& state) {
  BenchPano& pano = Pano();
  const int W = pano.pyramid.levels[0].width, H = pano.pyramid.levels[0].height;
  const std::string out = "/tmp/lumisk_bench_planes.jpg";
  if (WritePanoramaFilesFor(pano.pyramid, false) != 0 || ConvertPNOtoJPG(pano.path.c_str(), out.c_str(), 0, 80) != 0)
    state.SkipWithError("conversion failed");
  std::vector<unsigned char> planes(JpgYuvSize(W, H, 0));
  {
    std::ifstream in(out, std::ios::binary);
    const std::vector<unsigned char> jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    tjhandle d = tjInitDecompress();
    tjDecompressToYUV2(d, jpeg.data(), jpeg.size(), planes.data(), W, 1, H, TJFLAG_ACCURATEDCT);
    tjDestroy(d);
  }
  std::remove(out.c_str());
  tjhandle tj = tjInitCompress();
  const long base = ResetPeak();
  for (auto _ : state) {
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    tjCompressFromYUV(tj, planes.data(), W, 1, H, TJSAMP_420, &jpeg, &size, 80, TJFLAG_ACCURATEDCT);
    tjFree(jpeg);
  }
  ReportPeak(state, base);
  tjDestroy(tj);
}

}  // namespace

BENCHMARK(WriteContainer)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ConvertToJpeg)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BareTileDecodes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BareEncode)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
