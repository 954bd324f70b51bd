// Write time and peak memory of the Pro edition's full-size panorama files
// at 16,384 x 8,192 (and with the pole squares of extend mode 2), and the
// bright-spot search of one full-size frame with many bright pixels.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "stitch/output/BrightSpots.h"
#include "stitch/output/FullSizePanorama.h"
#include "stitch/output/FullSizePanoramaWriters.h"
#include "tests/support/OriWriter.h"

namespace {

constexpr int kW = 16384, kH = 8192;

double PeakMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

// A smooth 16-bit picture, with room for extend mode 2 when asked.
std::vector<uint16_t> MakePanorama(int width) {
  std::vector<uint16_t> samples(static_cast<size_t>(3) * width * kH);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint16_t* p = &samples[3 * (static_cast<size_t>(y) * width + x)];
      p[0] = static_cast<uint16_t>(y * 7);
      p[1] = static_cast<uint16_t>(x * 3);
      p[2] = static_cast<uint16_t>((x + y) * 2);
    }
  return samples;
}

void BM_WritePng16(benchmark::State& state) {
  const std::string path = "/tmp/lumisk_bench_full16.png";
  std::vector<uint16_t> samples = MakePanorama(kW);
  for (auto _ : state) benchmark::DoNotOptimize(WritePanoramaPng16(path, kW, kH, samples.data()));
  state.counters["peak_MiB"] = PeakMiB();
  std::remove(path.c_str());
}
BENCHMARK(BM_WritePng16)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_WriteJpg16(benchmark::State& state) {
  const std::string path = "/tmp/lumisk_bench_full16.jpg";
  const TagRawImageInfo header = testsupport::OriCapture::DefaultHeader(3, 2);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<uint16_t> samples = MakePanorama(kW);  // the writer uses the picture up
    state.ResumeTiming();
    benchmark::DoNotOptimize(WritePanoramaJpg16(path, kW, kH, samples.data(), header, 0, 90));
  }
  state.counters["peak_MiB"] = PeakMiB();
  std::remove(path.c_str());
}
BENCHMARK(BM_WriteJpg16)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ExtendMode2(benchmark::State& state) {
  const int width = kW + 3 * (kW / 8);  // 22,528
  std::vector<uint16_t> samples = MakePanorama(width);
  FullSizePanorama pano;
  pano.samples = samples.data();
  pano.width = width;
  pano.height = kH;
  pano.baseWidth = kW;
  pano.pixelScale = 2 * 3.14159265358979323846 / kW;
  for (auto _ : state) ExtendPanorama16(pano);
  state.counters["peak_MiB"] = PeakMiB();
}
BENCHMARK(BM_ExtendMode2)->Unit(benchmark::kMillisecond)->Iterations(2);

// A full-size frame strewn with small bright dots every 20 pixels (1% of the pixels, under the
// 1/64 that would raise the threshold over them).
void BM_AppendBrightSpots(benchmark::State& state) {
  constexpr int w = 3264, h = 2448;
  std::vector<uint8_t> luma(static_cast<size_t>(w) * h, 30);
  for (int y = 0; y + 2 < h; y += 20)
    for (int x = 0; x + 2 < w; x += 20)
      for (int k = 0; k < 4; ++k) luma[static_cast<size_t>(y + k / 2) * w + x + k % 2] = 250;
  const std::string path = "/tmp/lumisk_bench_spots.bin";
  int records = 0;
  for (auto _ : state) {
    std::remove(path.c_str());
    records = AppendBrightSpots(0, 0, w, h, luma.data(), path.c_str());
  }
  state.counters["records"] = records;
  std::remove(path.c_str());
}
BENCHMARK(BM_AppendBrightSpots)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
