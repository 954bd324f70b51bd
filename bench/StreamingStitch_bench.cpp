// Downloading while stitching: the console stitcher's task over one synthetic
// 25-lens capture, first from a local file, then from the fake camera on
// 127.0.0.1 dripping the capture so that the download takes a few seconds.
// Prints the local stitch time, the time from the camera's last body byte to
// the end of the streamed stitch, the streamed total and their ratios. When
// the download is hidden, the tail after the last byte is no longer than the
// local stitch.
//
// The capture is rendered once and kept in the build folder
// (bench-captures/), which the fake camera serves and the local task reads.
//
// usage: bench_streaming_stitch [--drip BYTES:MS]
// (the camera's pieces and the pause after each; 0 ms is the fake camera's
// own pace, as fast as loopback takes it)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "apps/console/KestrioOptions.h"
#include "apps/miravo/CameraManager.h"
#include "apps/miravo/StitchTaskCode.h"
#include "tests/fakecamera/FakeCamera.h"
#include "tests/support/SyntheticCapture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kCaptureName = "2024-05-17_10.20.30";
constexpr int kThreads = 4;
constexpr int kMemoryMode = 6;
// By default 256 KiB every 10 ms: a few seconds for a capture of about 100 MB.
struct Drip {
  int bytes = 262144;
  int delayMs = 10;
};

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// The folder beside this program's own folder, in the build tree.
std::string CaptureFolder() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path base = ec ? fs::current_path() : self.parent_path().parent_path();
  return (base / "bench-captures").string() + "/";
}

// Renders the capture unless the folder holds it already.
bool EnsureCapture(const std::string& folder, std::string* error) {
  const std::string path = folder + kCaptureName + ".ori";
  std::error_code ec;
  if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) > 0) return true;
  fs::create_directories(folder, ec);
  std::printf("rendering the synthetic capture into %s (once)\n", path.c_str());
  std::fflush(stdout);
  testsupport::SyntheticCapture synthetic;
  if (!testsupport::MakeSyntheticCapture(testsupport::SyntheticOptions(), &synthetic, error)) return false;
  const std::string part = folder + "capture." + std::to_string(getpid()) + ".part.ori";
  if (!testsupport::WriteSyntheticCapture(synthetic, part, error)) return false;
  fs::rename(part, path, ec);
  if (ec) *error = "cannot rename " + part + ": " + ec.message();
  return !ec;
}

// The task KestrioCore runs in the demonstration job, without JPEG conversion
// and without keeping the capture.
TagStitchTask Task() {
  TagStitchTask task = KestrioOptions::DefaultTask();
  task.ori_id = kCaptureName;
  task.jpg_quality = -1;
  return task;
}

struct Outcome {
  int code = 0;
  int library = 0;
  double total = 0;  // task start to task end
  double tail = 0;   // last body byte sent to task end (camera only)
  int64_t bytes = 0;
};

std::string OutputFolder(const std::string& name) {
  const std::string folder = (fs::temp_directory_path() / ("kestrio-bench-" + std::to_string(getpid()) + "-" + name)).string() + "/";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::create_directories(folder, ec);
  return folder;
}

Outcome RunLocal(const std::string& captureFolder) {
  const std::string out = OutputFolder("local");
  Outcome outcome;
  {
    CameraManager manager(out.c_str(), out.c_str(), "127.0.0.1:1", true, kThreads, kMemoryMode);
    manager.SetCaptureFolder(captureFolder);
    manager.SetCameraSource(false);
    manager.SetProgressSink([](int) {});
    const auto start = Clock::now();
    outcome.code = manager.DoStitchTask(Task());
    outcome.total = Seconds(start, Clock::now());
    outcome.library = manager.StitchResult();
  }
  std::error_code ec;
  fs::remove_all(out, ec);
  return outcome;
}

Outcome RunCamera(const std::string& captureFolder, const Drip& drip) {
  const std::string out = OutputFolder("camera");
  Outcome outcome;
  FakeCameraConfig config;
  config.captureFolder = captureFolder;
  config.session = "4242";
  config.fault = FakeCameraConfig::Fault::kSlowDrip;
  config.dripBytes = drip.bytes;
  config.dripDelayMs = drip.delayMs;
  config.maxConnections = 1;
  config.lifetimeMs = 600000;
  FakeCamera camera(config);
  if (!camera.Start()) {
    outcome.code = kConnectFailed;
    return outcome;
  }

  // The camera counts the body bytes it has handed to the socket; the last
  // time that count grew is when the last byte went out (on loopback the
  // client has it at once, the drip keeps it from falling behind).
  std::atomic<bool> done{false};
  Clock::time_point lastByte = Clock::now();
  int64_t sent = 0;
  std::thread watcher([&] {
    while (!done.load()) {
      const int64_t now = camera.BodyBytesSent();
      if (now != sent) {
        sent = now;
        lastByte = Clock::now();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });

  {
    CameraManager manager(out.c_str(), out.c_str(), camera.Address().c_str(), true, kThreads, kMemoryMode);
    CameraLinkTimeouts timeouts;
    timeouts.idleMs = 60000;
    manager.SetTimeouts(timeouts);
    manager.SetSession(config.session);
    manager.SetProgressSink([](int) {});
    const auto start = Clock::now();
    outcome.code = manager.DoStitchTask(Task());
    const auto end = Clock::now();
    done = true;
    watcher.join();
    outcome.total = Seconds(start, end);
    outcome.tail = Seconds(lastByte, end);
    outcome.bytes = sent;
    outcome.library = manager.StitchResult();
  }
  camera.Stop();
  std::error_code ec;
  fs::remove_all(out, ec);
  return outcome;
}

}  // namespace

int main(int argc, char** argv) {
  Drip drip;
  for (int i = 1; i < argc; ++i) {
    int bytes = 0, ms = 0;
    if (std::string(argv[i]) == "--drip" && i + 1 < argc && std::sscanf(argv[i + 1], "%d:%d", &bytes, &ms) == 2 &&
        bytes > 0 && ms >= 0) {
      drip.bytes = bytes;
      drip.delayMs = ms;
      ++i;
      continue;
    }
    std::fprintf(stderr, "usage: bench_streaming_stitch [--drip BYTES:MS]\n");
    return 2;
  }
  const std::string folder = CaptureFolder();
  std::string error;
  if (!EnsureCapture(folder, &error)) {
    std::fprintf(stderr, "bench_streaming_stitch: %s\n", error.c_str());
    return 1;
  }
  std::error_code ec;
  const auto captureBytes = fs::file_size(folder + kCaptureName + ".ori", ec);
  std::printf("capture %s%s.ori, %.1f MB; %d stitch threads; camera pieces of %d bytes, %d ms apart\n",
              folder.c_str(), kCaptureName, captureBytes / 1e6, kThreads, drip.bytes, drip.delayMs);

  const Outcome local = RunLocal(folder);
  if (local.code != kTaskDone) {
    std::fprintf(stderr, "local task failed: code %d, library %d\n", local.code, local.library);
    return 1;
  }
  const Outcome camera = RunCamera(folder, drip);
  if (camera.code != kTaskDone) {
    std::fprintf(stderr, "camera task failed: code %d, library %d\n", camera.code, camera.library);
    return 1;
  }
  const double download = camera.total - camera.tail;
  std::printf("local file:  stitch %.3f s\n", local.total);
  std::printf("fake camera: %.1f MB in %.3f s (%.1f MB/s), then %.3f s from the last byte to the end; total %.3f s\n",
              camera.bytes / 1e6, download, download > 0 ? camera.bytes / 1e6 / download : 0.0, camera.tail,
              camera.total);
  std::printf("tail after last byte / local stitch = %.3f\n", camera.tail / local.total);
  std::printf("streamed total / (download + local stitch) = %.3f\n", camera.total / (download + local.total));
  return 0;
}
