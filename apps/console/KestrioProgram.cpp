// KestrioCore's run: the capture comes from a local .ori file or from the
// camera's file port and is stitched while it arrives; progress goes to
// standard output, one integer per line (100 when every output is written, a
// negative code on failure). Messages go to standard error.
#include "apps/console/KestrioProgram.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "apps/console/KestrioOptions.h"
#include "apps/miravo/CameraManager.h"

int RunKestrioCore(int argc, char** argv) {
  KestrioOptions options;
  std::string message;
  const int exitCode = ParseKestrioOptions(argc, argv, &options, &message);
  if (exitCode != kExitOk) {
    std::fprintf(stderr, "KestrioCore: %s\n", message.c_str());
    if (exitCode == kExitTooFewOptions) std::fputs(KestrioUsage().c_str(), stderr);
    return exitCode;
  }
  const CameraLinkSettings camera =
      KestrioCameraSettings(std::getenv("KESTRIO_CAMERA_ADDRESS"), std::getenv("KESTRIO_RATE_FLOOR"));

  CameraManager::Startup();
  int result;
  {
    CameraManager manager(options.panoFileDir.c_str(), options.jpgFileDir.c_str(), camera.FileAddress().c_str(),
                          true, options.threadCount, options.memoryMode);
    manager.SetTimeouts(camera.timeouts);
    manager.SetCaptureFolder(options.oriFileDir);
    manager.SetSession(options.session);
    manager.SetSaveOriMode(options.saveOriMode);
    manager.SetCameraSource(options.oriFileDir.empty());
    result = manager.DoStitchTask(options.task);
    if (result != kTaskDone) {
      const std::string& detail = manager.FailureDetail();
      std::fprintf(stderr, "KestrioCore: %s%s%s\n", StitchTaskCodeText(result), detail.empty() ? "" : ": ",
                   detail.c_str());
    }
  }
  CameraManager::Cleanup();
  return KestrioTaskExitCode(result);
}
