// Download speed of the camera's file port: /get_file of one capture over
// 127.0.0.1 from the server thread of the camera program, on a simulated
// board. Reported as bytes per second (MB/s).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "camera/TorvControlSignals.h"
#include "camera/TorvHttpServer.h"
#include "camera/TorvStartup.h"
#include "platform/board/Board.h"
#include "tests/support/BoardMaker.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/LoopbackHttp.h"

namespace {

constexpr const char* kCapture = "2024-05-17_10.20.30";

void BM_GetFile(benchmark::State& state) {
  testsupport::TempFolder folder;
  const std::string root = folder.Sub("board", true);
  testsupport::BoardOptions options;
  options.settings = {{"http_command_port", "0"}, {"http_file_port", "0"}};
  options.dcimCaptures = {kCapture};
  options.dcimCaptureBytes = state.range(0) << 20;
  std::string error;
  if (!testsupport::MakeBoard(root, options, &error) || !board::Board::Start(root, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::unique_ptr<TagControlSignals> ctrl(new TagControlSignals);
  TorvInitControlSignals(ctrl.get());
  ctrl->usbMode = kTorvUsbEthernet;
  ctrl->sessionNum = 1;
  ctrl->sessionList[0] = 7;
  std::thread server(TorvServerMain1, ctrl.get());
  int port = 0;
  for (int i = 0; i < 500 && port <= 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port = std::atoi(testsupport::ReadWholeFile(root + "/httpd1.port").c_str());
  }
  // The board names the port once it is bound; the server listens after.
  if (port <= 0 || !testsupport::WaitListening(port, 5000)) {
    state.SkipWithError("the file port did not open");
    ctrl->needQuit = 1;
    server.join();
    return;
  }
  const std::string target = std::string("/get_file?session=7&filename=") + kCapture + (state.range(1) ? "&onlypreview=1" : "");
  int64_t bytes = 0;
  for (auto _ : state) {
    const testsupport::HttpAnswer answer = testsupport::HttpGet(port, target);
    if (answer.status != 200) {
      state.SkipWithError("download failed");
      break;
    }
    bytes += static_cast<int64_t>(answer.body.size());
  }
  state.SetBytesProcessed(bytes);
  ctrl->needQuit = 1;
  server.join();
}

// Capture size in MiB; 1: previews only.
BENCHMARK(BM_GetFile)->Args({24, 0})->Args({24, 1})->Args({96, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
