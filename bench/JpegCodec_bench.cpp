// Throughput of the JPEG codec wrappers against bare TurboJPEG calls (one
// handle kept for the whole run) on the same frames: camera previews
// (1632 x 1224), full-size frames (3264 x 2448) and 256 x 256 tiles.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <vector>

#include "stitch/output/JpegCodec.h"
#include "tests/support/TestFrames.h"

namespace {

constexpr int kQuality = 92;
// TJFLAG_NOREALLOC matters for the compressor: it must write into the buffer it is given and never
// reallocate it, because EncodeBare hands it memory that a std::vector owns.
constexpr int kFlags = TJFLAG_ACCURATEDCT | TJFLAG_NOREALLOC;

struct Frame {
  int w, h, fullChroma;
  // Members are initialised in declaration order, so w, h and fullChroma must stay ahead of the
  // buffers sized from them, and bgr ahead of pixels, which copies its size.
  std::vector<unsigned char> bgr, yuv, pixels, jpg;

  explicit Frame(const benchmark::State& state)
      : w(int(state.range(0))), h(int(state.range(1))), fullChroma(int(state.range(2))),
        bgr(MakeTestFrameBgr(w, h, 17)), yuv(JpgYuvSize(w, h, fullChroma)), pixels(bgr.size()),
        jpg(JpgBufBound(w, h, fullChroma)) {
    // jpg starts at the upper bound for the frame and is cut to the returned byte count, so the
    // decoders get the exact length of the stream. yuv serves as the work buffer here and again in
    // the timed loops.
    jpg.resize(EncodeJpgBuf(jpg.data(), bgr.data(), yuv.data(), w, h, fullChroma, kQuality, 0, jpg.size()));
  }
  // Translates the codec's chroma flag for the bare calls, so that both sides of a comparison use
  // the same plane layout.
  int Subsamp() const { return fullChroma ? TJSAMP_444 : TJSAMP_420; }
};

void Report(benchmark::State& state, const Frame& f) {
  state.SetItemsProcessed(state.iterations());
  // Counts the uncompressed BGR size whatever the case reads or writes, which keeps the rates
  // comparable: a 256 x 256 tile counts as 256 * 256 * 3 = 196,608 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * int64_t(f.w) * f.h * 3);
}

void DecodeYuvWrapper(benchmark::State& state) {
  Frame f(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        DecodeJpgBuf(nullptr, f.yuv.data(), f.jpg.data(), int(f.jpg.size()), f.w, f.h, 0, f.yuv.size()));
  }
  Report(state, f);
}

void DecodeYuvBare(benchmark::State& state) {
  Frame f(state);
  tjhandle tj = tjInitDecompress();
  for (auto _ : state) {
    // The 1 after the width is the row padding, so the planes are tightly packed. The call takes
    // no destination size; f.yuv must already be large enough for the frame.
    benchmark::DoNotOptimize(tjDecompressToYUV2(tj, f.jpg.data(), f.jpg.size(), f.yuv.data(), f.w, 1, f.h, kFlags));
  }
  tjDestroy(tj);
  Report(state, f);
}

void DecodeBgrWrapper(benchmark::State& state) {
  Frame f(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        DecodeJpgBuf(f.pixels.data(), f.yuv.data(), f.jpg.data(), int(f.jpg.size()), f.w, f.h, 0, f.yuv.size()));
  }
  Report(state, f);
}

void DecodeBgrBare(benchmark::State& state) {
  Frame f(state);
  tjhandle tj = tjInitDecompress();
  for (auto _ : state) {
    // Decoding takes two steps through f.yuv. The planes carry no header, so tjDecodeYUV has to be
    // told the same padding, size and subsampling that the first call produced.
    tjDecompressToYUV2(tj, f.jpg.data(), f.jpg.size(), f.yuv.data(), f.w, 1, f.h, kFlags);
    benchmark::DoNotOptimize(
        tjDecodeYUV(tj, f.yuv.data(), 1, f.Subsamp(), f.pixels.data(), f.w, 3 * f.w, f.h, TJPF_BGR, kFlags));
  }
  tjDestroy(tj);
  Report(state, f);
}

void EncodeWrapper(benchmark::State& state) {
  Frame f(state);
  std::vector<unsigned char> out(JpgBufBound(f.w, f.h, f.fullChroma));
  for (auto _ : state) {
    benchmark::DoNotOptimize(EncodeJpgBuf(out.data(), f.bgr.data(), f.yuv.data(), f.w, f.h, f.fullChroma, kQuality,
                                          0, out.size()));
  }
  Report(state, f);
}

void EncodeBare(benchmark::State& state) {
  Frame f(state);
  std::vector<unsigned char> out(JpgBufBound(f.w, f.h, f.fullChroma));
  tjhandle tj = tjInitCompress();
  for (auto _ : state) {
    // The compressor takes the address of both variables and stores the JPEG length in size, so
    // they are set afresh in each iteration; the vector keeps ownership of the memory behind p.
    unsigned char* p = out.data();
    unsigned long size = 0;
    tjEncodeYUV3(tj, f.bgr.data(), f.w, 3 * f.w, f.h, TJPF_BGR, f.yuv.data(), 1, f.Subsamp(), kFlags);
    benchmark::DoNotOptimize(
        tjCompressFromYUV(tj, f.yuv.data(), f.w, 1, f.h, f.Subsamp(), &p, &size, kQuality, kFlags));
  }
  tjDestroy(tj);
  Report(state, f);
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h", "444"});
  // The order is that of range(0) to range(2) in Frame; the third value is fullChroma, so the last
  // tile case runs at 4:4:4 and the others at 4:2:0.
  b->Args({1632, 1224, 0})->Args({3264, 2448, 0})->Args({256, 256, 0})->Args({256, 256, 1});
  b->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(DecodeYuvWrapper)->Apply(Sizes);
BENCHMARK(DecodeYuvBare)->Apply(Sizes);
BENCHMARK(DecodeBgrWrapper)->Apply(Sizes);
BENCHMARK(DecodeBgrBare)->Apply(Sizes);
BENCHMARK(EncodeWrapper)->Apply(Sizes);
BENCHMARK(EncodeBare)->Apply(Sizes);

BENCHMARK_MAIN();
