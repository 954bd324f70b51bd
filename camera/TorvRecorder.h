// The recorder loop on the media chain and the end of a capture.
//
// Until the recorder lands, TorvVencSnapProcess only waits for the quit
// request (needQuit) and returns 0.
#pragma once

#include "camera/TorvControlSignals.h"

int TorvVencSnapProcess(TagControlSignals* ctrlSigs);
// Waits 100 ms and puts the FPGA into standby.
void TorvCaptureEnd();
