// The recorder: one capture request becomes one .ori file (or, for a
// single-camera shot, one JPEG). It runs on the main thread as the loop
// TorvVencSnapProcess once the media chain's two JPEG encoders are up:
// channel 0 codes full-size sub-images, channel 1 half-size ones. After the
// exposure run the FPGA sends the stored sub-images one after another into
// the video input; each load yields one frame on each channel, carrying the
// image of the load before it. The frames are appended to the file's data
// as they arrive; the index, the data length and the thumbnail are written
// at the end, and the file is renamed from ".tmp".
//
// The capture holds the FPGA's use lock from its start (TorvVencCapture) to
// its end, so the control thread's FPGA users wait for it.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "camera/TorvCapture.h"
#include "camera/TorvControlSignals.h"
#include "platform/soc/MediaSdk.h"
#include "stitch/core/OriRecords.h"

struct TorvFileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The state of one capture.
struct TagTorvVencStatus {
  uint8_t isBusy = 0;
  int32_t vencFd0 = -1, vencFd1 = -1;
  std::vector<VENC_PACK_S> packs;  // the stream pack array (packSize = packs.size() x 136)
  int32_t fileOffset = 0;          // bytes of JPEG data written so far
  int32_t sumJpgSize = 0;
  TagJpgDataIndexInfo jpgDataIndex[300] = {};
  int32_t jpgDataIndexOffset = 0;  // file position of the index payload
  int32_t sumJpgSizeOffset = 0;    // file position of the data chunk's length
  std::vector<uint8_t> jpgFileBuf; // thumbnail source, reused for the thumbnail
  int32_t jpgFileBufUsed = 0;
  int32_t mode = 0;
  int32_t halfCnt = 0, fullCnt = 0;
  int32_t retryCnt = 0;
  int32_t shootIdx = 0;
  int32_t finalExposure = 0;
  int32_t gain[6] = {};
  float expsTime[6] = {};
  int32_t isoMode = 0, evBiasMode = 0;
  std::unique_ptr<std::FILE, TorvFileCloser> oriFile;
  char oriPath[256] = {};
  // Kind of the capture in progress.
  int single = -1;       // camera of a single-camera shot, else -1
  int twoHalfIdx = 0;    // 0, or the half (1, 2) of a two-half capture
  uint16_t fileType = kOriFileType;
  bool writeFailed = false;  // a frame was not written whole
  std::unique_lock<std::mutex> fpgaUse;

  int Exposures() const { return mode < 2 ? 3 : 6; }
};

// The loop: 0 when needQuit is set while no capture runs, -1 when the stream
// pack array cannot be allocated.
int TorvVencSnapProcess(TagControlSignals* ctrlSigs);
// Starts a capture: 0, or -1 to -8 with needCapture set to 1 to 8.
int TorvVencCapture(TagTorvVencStatus* en, TagControlSignals* ctrlSigs);
// Places one received frame of channel `chn`; 0, or -1 when no file is open.
int SAMPLE_COMM_VENC_SaveSnap(const VENC_STREAM_S* stream, TagTorvVencStatus* en, int chn,
                              TagControlSignals* ctrlSigs);
// Finishes the file: 0, or minus the code written into needSave.
int TorvVencCaptureEnd(TagTorvVencStatus* en, TagControlSignals* ctrlSigs);
// Writes the tilt offsets to vertex.ini ("SaveVertexStr:"), replacing the
// file whole; a file that cannot be written keeps the old offsets and is
// logged.
void TorvSaveVertex(const TagControlSignals* ctrlSigs);

// The two-half table: 1 for the cameras the first pass keeps.
extern const uint8_t kTorvTwoHalfTable[25];
