#include "camera/TorvRecorder.h"

#include "camera/fpga_ctrl.h"

int TorvVencSnapProcess(TagControlSignals* ctrlSigs) {
  while (ctrlSigs->needQuit == 0) TorvSleepMs(10);
  return 0;
}

void TorvCaptureEnd() {
  TorvSleepMs(100);
  TorvFpgaStandby();
}
