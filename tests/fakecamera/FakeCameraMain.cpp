// fake_camera: serves the .ori captures of one folder on 127.0.0.1 as the
// camera's file port does, for a bounded number of connections and time.
//
//   fake_camera --folder DIR [--port N] [--port-file PATH] [--session S]
//               [--fault NAME] [--after BYTES] [--length TEXT]
//               [--drip BYTES:MS] [--connections N] [--lifetime SECONDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "tests/fakecamera/FakeCamera.h"

namespace {

// The result is main's exit status for a bad command line; a failure to listen gives 1 instead.
int Usage() {
  std::fprintf(stderr,
               "usage: fake_camera --folder DIR [--port N] [--port-file PATH] [--session S]\n"
               "                   [--fault none|drip|close|reset|silent-body|trickle|length|no-length|error|\n"
               "                            cut-header|no-code|silent|reset-unread|no-accept]\n"
               "                   [--after BYTES] [--length TEXT] [--drip BYTES:MS]\n"
               "                   [--connections N] [--lifetime SECONDS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  FakeCameraConfig config;
  // Tighter than the configuration's own default of 8 connections, while the lifetime is longer
  // than its 30 seconds.
  config.maxConnections = 1;
  config.lifetimeMs = 120000;
  std::string portFile;
  for (int i = 1; i < argc; i++) {
    const std::string option = argv[i];
    // All options take a value, so a last argument standing alone is refused, whatever it is.
    if (i + 1 >= argc) return Usage();
    const std::string value = argv[++i];
    if (option == "--folder") {
      config.captureFolder = value;
    } else if (option == "--port") {
      // atoi turns text that is not a number into 0, which picks a free port.
      config.port = std::atoi(value.c_str());
    } else if (option == "--port-file") {
      portFile = value;
    } else if (option == "--session") {
      config.session = value;
    } else if (option == "--fault") {
      if (!ParseFakeCameraFault(value, &config.fault)) return Usage();
    } else if (option == "--after") {
      config.faultAfterBytes = std::atoll(value.c_str());
    } else if (option == "--length") {
      config.lengthText = value;
    } else if (option == "--drip") {
      // Selects slow drip unless a fault was named before; a --fault given later replaces it. In
      // either order a named fault keeps these drip values, which trickle uses for its delay.
      config.fault = config.fault == FakeCameraConfig::Fault::kNone ? FakeCameraConfig::Fault::kSlowDrip : config.fault;
      // "1024:50" means pieces of 1,024 bytes with 50 ms between them: atoi stops at the colon.
      // Without a colon there is no pause.
      config.dripBytes = std::atoi(value.c_str());
      const size_t colon = value.find(':');
      config.dripDelayMs = colon == std::string::npos ? 0 : std::atoi(value.c_str() + colon + 1);
    } else if (option == "--connections") {
      config.maxConnections = std::atoi(value.c_str());
    } else if (option == "--lifetime") {
      config.lifetimeMs = std::atoi(value.c_str()) * 1000;
    } else {
      return Usage();
    }
  }
  // Values that are not numbers have become 0 and are caught here too.
  if (config.captureFolder.empty() || config.maxConnections < 1 || config.lifetimeMs < 1000) return Usage();

  FakeCamera camera(config);
  if (!camera.Start()) {
    std::fprintf(stderr, "fake_camera: cannot listen on 127.0.0.1:%d\n", config.port);
    return 1;
  }
  if (!portFile.empty()) {
    const std::string temporary = portFile + ".tmp";
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // the rename. Whoever waits for portFile then finds the whole number, not half a line.
    std::ofstream(temporary) << camera.Port() << "\n";
    std::rename(temporary.c_str(), portFile.c_str());
  }
  std::printf("fake camera: serving %s on %s\n", config.captureFolder.c_str(), camera.Address().c_str());
  // Output to a pipe or file is buffered, so without the flush a waiting parent process would not
  // see the line yet.
  std::fflush(stdout);
  // What has gone out, every 8 MiB.
  int64_t reported = 0;
  while (!camera.Finished()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t sent = camera.BodyBytesSent();
    // Looked at every 50 ms, so a fast transfer may pass several steps of 8,388,608 bytes with a
    // single report.
    if (sent >= reported + (8 << 20)) {
      reported = sent;
      std::printf("fake camera: %.1f MiB sent\n", sent / 1048576.0);
      std::fflush(stdout);
    }
  }
  // Joins the thread, after which the byte count is final.
  camera.Wait();
  std::printf("fake camera: done, %lld bytes sent\n", static_cast<long long>(camera.BodyBytesSent()));
  return 0;
}
