// torvan: the camera's on-board program.
//
// This build prepares the control record, opens the log and the camera's
// hardware and closes it again; the configuration files, network, worker
// threads and media pipeline join it as they are built.
//
// On the simulated board the board folder is TORVAN_BOARD, or the option
// "--board DIR".
#include <cstdlib>
#include <cstring>

#include "camera/TorvControlSignals.h"
#include "camera/TorvLog.h"
#include "camera/fpga_ctrl.h"

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--board") == 0) setenv("TORVAN_BOARD", argv[i + 1], 1);

  TagControlSignals ctrlSigs;
  TorvInitControlSignals(&ctrlSigs);
  TorvOpenDebugFile();
  TORV_LOG("Full Start");

  if (TorvDeviceOpen(&ctrlSigs) != 0) {
    TORV_LOG("TorvDeviceOpen error");
    TorvFlushLog();
    std::exit(-1);
  }

  TorvDeviceClose();
  TorvFlushLog();
  return 0;
}
