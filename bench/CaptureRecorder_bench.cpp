// Seconds from a capture request to the finished .ori on the simulated board:
// the exposure run against the FPGA model, 94 sub-image loads through the
// simulated SoC's encoders (every lens of a rendered scene at three
// brackets), the file and its thumbnail. The board runs at the host's pace,
// so the camera's own waits (priming, load and save waits, the end of the
// capture) are part of the figure.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "camera/TorvControlSignals.h"
#include "camera/TorvMediaPipeline.h"
#include "camera/fpga_ctrl.h"
#include "platform/board/Board.h"
#include "platform/soc/SocSim.h"
#include "tests/support/BoardMaker.h"
#include "tests/support/CaptureFixtures.h"

namespace {

namespace fs = std::filesystem;

bool ChainUp() {
  for (const std::string& line : soc::CallLog())
    if (line == "HI_MPI_SYS_Bind 7.0.1 8.0.1 = 0x0") return true;
  return false;
}

void BM_CaptureToFile(benchmark::State& state) {
  testsupport::TempFolder folder;
  const std::string root = folder.Sub("board", true);
  testsupport::BoardOptions options;
  options.lensPictures = true;
  options.settings = {{"clock_speed", "1"}};
  std::string error;
  if (!testsupport::MakeBoard(root, options, &error) || !board::Board::Start(root, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  soc::Reset();
  auto c = std::make_unique<TagControlSignals>();
  TorvInitControlSignals(c.get());
  if (TorvDeviceOpen(c.get()) != 0) {
    state.SkipWithError("the hardware did not open");
    return;
  }
  TagControlSignals* sigs = c.get();
  std::future<int> chain = std::async(std::launch::async, [sigs] { return SAMPLE_VENC_1080P_MJPEG_JPEG(sigs); });
  while (!ChainUp()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const std::string dcim = root + "/mnt/udisk/DCIM/";
  for (auto _ : state) {
    sigs->needSave = 255;
    sigs->needCapture = 255;
    while (sigs->needCapture == 255 || (sigs->needCapture == 0 && sigs->needSave == 255))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (sigs->needCapture != 0 || sigs->needSave != 0) {
      state.SkipWithError("the capture failed");
      break;
    }
    state.PauseTiming();
    for (const auto& e : fs::directory_iterator(dcim)) fs::remove(e.path());
    state.ResumeTiming();
  }
  sigs->needQuit = 1;
  chain.get();
  TorvResetBoardLinks();
}

BENCHMARK(BM_CaptureToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
