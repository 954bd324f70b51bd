// The raw dump of a capture: after the capture file is complete, every
// stored sub-image is sent once more to the video input (the control thread
// loads it on request through rawLoadInfo), read as a Bayer frame, prepared
// and written as one DNG file "RAW_cc_e.dng" (camera, exposure) into the
// folder named after the capture.
#pragma once

#include <vector>

#include "camera/TorvControlSignals.h"
#include "camera/TorvRawShot.h"

// One entry of the dump order.
struct TorvRawEntry {
  int layer;   // 0..2
  int subIdx;  // FPGA sub-image: position x 6 + exposure
  int camIdx;  // 0..24
  int hdrIdx;  // exposure
};

// Layer 0, 1, 2; within a layer exposure by exposure; within an exposure
// position by position (9 positions on layer 0, 8 on layers 1 and 2). 25 x
// `exposures` entries.
std::vector<TorvRawEntry> TorvRawDumpOrder(int exposures);

// Runs the dump of one capture. 0 done, -12 the folder could not be made,
// -13 a frame could not be dumped, -14 a DNG could not be written; leaves
// rawLoadInfo at 255 and needSave at 0, 12, 13 or 14. Files already written
// stay.
int TorvDumpRawShot(const TorvRawShot& shot, TagControlSignals* ctrlSigs);

// The recorder's call with its status record (TagTorvVencStatus: mode, gain,
// expsTime, isoMode, evBiasMode, oriPath).
template <class Status>
int TorvDumpRawList(const Status* en, TagControlSignals* ctrlSigs) {
  return TorvDumpRawShot(TorvRawShot::Of(*en), ctrlSigs);
}
