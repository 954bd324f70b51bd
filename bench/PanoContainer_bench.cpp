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
#include "bench/PeakMemory.h"
#include "bench/TiledPano.h"

namespace {

constexpr int kTile = benchsupport::TiledPano::kTile;

void ReportPeak(benchmark::State& state, long baseKb) {
  state.counters["peak_MB"] = static_cast<double>(benchsupport::StatusKb("VmHWM:") - baseKb) / 1024.0;
}

// The tiled panorama and the container it is written to.
struct BenchPano {
  benchsupport::TiledPano tiled;
  PanoPyramid& pyramid = tiled.pyramid;
  std::string path = "/tmp/lumisk_bench_pano.pno";

  BenchPano() {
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
  const long base = benchsupport::ResetPeak();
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
  const long base = benchsupport::ResetPeak();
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
  const long base = benchsupport::ResetPeak();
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
  const long base = benchsupport::ResetPeak();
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
