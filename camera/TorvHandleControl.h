// The control thread and the media loop of the camera program.
//
// The ones built here are placeholders until the capture chain lands: the
// control thread keeps the capture list, serves the request flags that need
// no capture hardware (a capture request is taken and its settings stored,
// but no capture runs), formats the USB disk and carries out the quit
// handshake and the power-off; the media loop waits for the quit.
#pragma once

#include "camera/TorvControlSignals.h"

// Thread entry of the control thread; arg is the control record. Returns
// only when the power could not be cut.
void* TorvHandleControl(void* arg);

// Signal handler for SIGINT and SIGTERM: asks the control thread to quit.
void SAMPLE_VENC_HandleSig(int signo);
// The media loop on main's thread; returns once needQuit is set.
int SAMPLE_VENC_1080P_MJPEG_JPEG(TagControlSignals* ctrlSigs);
