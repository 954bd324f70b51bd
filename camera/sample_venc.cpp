// torvan: the camera's on-board program.
//
// Start-up, worker threads, the media loop on this thread and the
// tear-down; then the control thread cuts the power.
//
//   torvan [--board DIR]                      run the camera (1 when DIR is no folder)
//   torvan --verify-firmware IMAGE KEYFILE    exit 0 when IMAGE is signed by KEYFILE's key
//
// On the simulated board the board folder is TORVAN_BOARD, or DIR.
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "camera/TorvControlSignals.h"
#include "camera/TorvFirmwareVerify.h"
#include "camera/TorvHandleControl.h"
#include "camera/TorvHttpServer.h"
#include "camera/TorvLog.h"
#include "camera/TorvMediaPipeline.h"
#include "camera/TorvSerialRemote.h"
#include "camera/TorvStartup.h"
#include "camera/fpga_ctrl.h"

namespace {

bool StartThread(void* (*entry)(void*), TagControlSignals* ctrlSigs) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, entry, ctrlSigs) != 0) return false;
  pthread_detach(thread);
  return true;
}

[[noreturn]] void Fail(const char* text, int code) {
  TORV_LOG("%s", text);
  TorvFlushLog();
  std::exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--verify-firmware") == 0) {
    const int rc = TorvVerifyFirmware(argv[2], argv[3]);
    if (rc != 0) std::fprintf(stderr, "firmware %s not verified (%d)\n", argv[2], rc);
    return rc == 0 ? 0 : 1;
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--board") != 0) continue;
    // A board folder that is not there ends the run before anything looks
    // for the camera's paths in it.
    if (i + 1 == argc) {
      std::fprintf(stderr, "torvan: --board needs the board folder\n");
      return 1;
    }
    const char* folder = argv[++i];
    struct stat info {};
    const char* problem = stat(folder, &info) != 0 ? std::strerror(errno)
                          : !S_ISDIR(info.st_mode) ? "not a folder"
                                                   : nullptr;
    if (problem) {
      std::fprintf(stderr, "torvan: board folder %s: %s\n", folder, problem);
      return 1;
    }
    setenv("TORVAN_BOARD", folder, 1);
  }

  // The one control record, in main's frame (it never returns).
  static TagControlSignals ctrlSigs;
  bool hasNet = false;
  if (TorvStartUp(&ctrlSigs, &hasNet) != 0) {
    TorvFlushLog();
    std::exit(-1);
  }

  if (!StartThread(TorvHandleControl, &ctrlSigs)) Fail("pthread_create 1 error", -2);
  std::signal(SIGPIPE, SIG_IGN);
  if ((ctrlSigs.usbMode & kTorvUsbSerial) && !StartThread(TorvSerialMain, &ctrlSigs)) Fail("pthread_create 2 error", -3);
  if (hasNet) {
    if (!StartThread(TorvServerMain0, &ctrlSigs)) Fail("pthread_create 3 error", -4);
    if (!StartThread(TorvServerMain1, &ctrlSigs)) Fail("pthread_create 4 error", -5);
  }

  TorvInstallSignalHandler();
  SAMPLE_VENC_1080P_MJPEG_JPEG(&ctrlSigs);

  TorvTearDown(&ctrlSigs);
  TorvFlushLog();
  for (;;) TorvSleepMs(10);
}
