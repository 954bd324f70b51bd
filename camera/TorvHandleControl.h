// The control thread of the camera program.
//
// The control thread built here is a placeholder until the capture chain
// lands: it keeps the capture list, serves the request flags that need
// no capture hardware (a capture request is taken and its settings stored,
// but no capture runs), formats the USB disk and carries out the quit
// handshake and the power-off.
#pragma once

#include "camera/TorvControlSignals.h"

// Thread entry of the control thread; arg is the control record. Returns
// only when the power could not be cut.
void* TorvHandleControl(void* arg);
