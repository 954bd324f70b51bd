// The camera's media chain: video input with ISP, VPSS and the two JPEG
// encoders, built at start, running the recorder loop, torn down in reverse
// order; the ISP tuning file; the program's signal handler; the image
// pipeline's noise-reduction and sharpening setters.
#pragma once

#include "camera/TorvControlSignals.h"
#include "platform/soc/MediaSdk.h"

// The encoder channels: full size (3264 x 2448, quality 95) and half size
// (1632 x 1224, quality 85).
constexpr VENC_CHN kTorvVencFull = 0, kTorvVencHalf = 1;
constexpr HI_U32 kTorvFullQuality = 95, kTorvHalfQuality = 85;

// Builds the chain, runs the recorder loop and the capture end on it, tears
// the chain down; the loop's result, or the failing start step's code.
int SAMPLE_VENC_1080P_MJPEG_JPEG(TagControlSignals* ctrlSigs);

// Loads "fixfile.bin" from the working folder into the tuning-file parser.
void fun();

// SIGINT and SIGTERM: stops the ISP, exits the media system, prints the red
// "program termination abnormally!" and ends the process with -1.
void SAMPLE_VENC_HandleSig(int signo);
// Installs SAMPLE_VENC_HandleSig for SIGINT and SIGTERM. The handler runs on
// a thread of its own that the signal wakes, never inside the interrupted
// thread (which may hold a lock the handler needs).
void TorvInstallSignalHandler();

// Image pipeline settings for a bracket's gain.
int SAMPLE_VENC_1080P_MJPEG_JPEG_set_NR(HI_U8 threshold);
int SAMPLE_VENC_1080P_MJPEG_JPEG_set_Sharpen(const ISP_BAYER_SHARPEN_MANUAL_S* bayer,
                                             const ISP_BAYER_SHARPEN_EXTRA_S* extra,
                                             const ISP_YUV_SHARPEN_MANUAL_S* yuv);
