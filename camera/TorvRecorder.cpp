#include "camera/TorvRecorder.h"

#include "camera/fpga_ctrl.h"

int TorvVencSnapProcess(TagControlSignals* ctrlSigs) {
  // No capture chain yet: a capture request ends as a failed exposure run
  // instead of leaving the control thread waiting.
  while (ctrlSigs->needQuit == 0) {
    if (ctrlSigs->needCapture == 255) ctrlSigs->needCapture = 1;
    TorvSleepMs(10);
  }
  return 0;
}

void TorvCaptureEnd() {
  TorvSleepMs(100);
  TorvFpgaStandby();
}
