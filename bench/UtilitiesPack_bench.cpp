// The packer and the converter on whole panoramas of top level 10
// (8,192 x 4,096) and 12 (16,384 x 8,192): a JPEG and its ".inf" to a
// ".pno" on the packer's four encoder threads, and the ".pno" back to one
// JPEG at quality 85.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/utilities/BgrJpeg.h"
#include "apps/utilities/PanoPacker.h"
#include "apps/utilities/PanoUnpacker.h"
#include "tests/support/PanoTestWriter.h"

namespace {

// The benchmark's folder, removed when the program ends.
struct Folder {
  // The process id keeps two runs at the same time out of each other's folder.
  std::string path = std::filesystem::temp_directory_path().string() + "/utilities-bench-" + std::to_string(getpid());
  Folder() { std::filesystem::create_directories(path); }
  ~Folder() {
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal, which would end the
    // program from inside a destructor.
    std::filesystem::remove_all(path, ignored);
  }
};

// base.jpg (a smooth picture with sharp blocks, quality 95) and base.inf.
std::string Input(int topLevel) {
  static const Folder folder;
  const std::string& dir = folder.path;
  const std::string base = dir + "/pano" + std::to_string(topLevel);
  // Both benchmarks ask for the same levels, so the second finds the files ready. The JPEG is
  // written last, hence its presence means the .inf was written too.
  if (std::filesystem::exists(base + ".jpg")) return base;
  testsupport::PanoTestOptions o;
  o.topLevel = topLevel;
  const std::vector<uint8_t> inf = testsupport::BuildInfTestFile(o);
  std::ofstream(base + ".inf", std::ios::binary).write(reinterpret_cast<const char*>(inf.data()), inf.size());
  // Two levels double the width: level 10 gives 256 << 5 = 8,192 and level 12 gives 16,384.
  const int w = 256 << (topLevel / 2), h = w / 2;
  std::vector<uint8_t> bgr(static_cast<size_t>(w) * h * 3);
  // Values stay within 68 to 228, so the cast to a byte never wraps.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        bgr[(static_cast<size_t>(y) * w + x) * 3 + c] = static_cast<uint8_t>(
            128 + 60 * std::sin(6.2832 * (3.0 * x / w + c)) * std::cos(6.2832 * 2.0 * y / h) +
            (((x / 64 + y / 64) % 7 == 0) ? 40 : 0));
  std::vector<uint8_t> yuv(bgrjpeg::YuvBytes(w, h, TJSAMP_444)), out(bgrjpeg::EncodedBound(w, h, TJSAMP_444));
  // The output buffer has the worst-case size; only the returned number of bytes goes to the file.
  const long size = bgrjpeg::EncodeBgr(bgr.data(), w, h, TJSAMP_444, 95, false, yuv.data(), out.data(), out.size());
  std::ofstream(base + ".jpg", std::ios::binary).write(reinterpret_cast<const char*>(out.data()), size);
  return base;
}

// StartPack leaves the tasks to other threads, so this one polls until all are done and then lets
// FinishPack complete the file and report success. The 1 ms sleep can add about that much to a
// measured time.
bool Pack(PanoPacker& packer, const std::string& base) {
  if (!packer.StartPack(base + ".jpg", base + ".inf", base + ".pno")) return false;
  while (packer.DoneCount() < packer.TaskCount()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return packer.FinishPack();
}

void BM_Pack(benchmark::State& state) {
  const std::string base = Input(static_cast<int>(state.range(0)));
  PanoPacker packer;
  for (auto _ : state)
    if (!Pack(packer, base)) state.SkipWithError(packer.Message().c_str());
}

// The .pno is packed once before the loop, so only the conversion back is timed.
void BM_Convert(benchmark::State& state) {
  const std::string base = Input(static_cast<int>(state.range(0)));
  PanoPacker packer;
  if (!Pack(packer, base)) {
    state.SkipWithError(packer.Message().c_str());
    return;
  }
  PanoUnpacker unpacker;
  for (auto _ : state)
    if (unpacker.Unpack(base + ".pno", base + "-back.jpg", 85) != PanoUnpacker::kDone) state.SkipWithError("unpack");
}

// Wall time is what counts here: the calling thread mostly sleeps while the encoder threads work,
// so its own CPU time would say little.
BENCHMARK(BM_Pack)->Arg(10)->Arg(12)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Convert)->Arg(10)->Arg(12)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
