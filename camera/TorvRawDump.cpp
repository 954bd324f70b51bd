/*
 * Requests the stored sub-images one after another through rawLoadInfo, reads each from the video
 * input and writes it as a DNG. A single buffer holds one frame, so each pass must save the
 * previous frame before it reads the next. Saving overlaps the settling time of the new request.
 * Every failure leaves through Fail, which also withdraws the request.
 */
#include "camera/TorvRawDump.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>

#include "camera/TorvDng.h"
#include "camera/TorvLog.h"
#include "camera/TorvRawFrame.h"
#include "camera/TorvRawPrep.h"
#include "camera/TorvRawTables.h"
#include "camera/fpga_ctrl.h"
#include "camera/fpga_ctrl_services.h"

namespace {

constexpr int kPositions[3] = {9, 8, 8};
constexpr uint32_t kSettleMs = 200;  // a requested sub-image reaches the video input
constexpr size_t kRawSamples = static_cast<size_t>(kTorvRawWidth) * kTorvRawHeight;

int CameraAt(int layer, int position) {
  if (layer == 0) return position;
  if (layer == 1) return position < 7 ? 9 + position : 24;
  return 16 + position;
}

// Code 12 puts 12 in needSave and returns -12.
int Fail(TagControlSignals* c, int code) {
  c->rawLoadInfo = 255;
  c->needSave = static_cast<uint8_t>(code);
  return -code;
}

}  // namespace

std::vector<TorvRawEntry> TorvRawDumpOrder(int exposures) {
  std::vector<TorvRawEntry> order;
  // For example, layer 1, position 7, exposure 2 becomes sub-image 7 x 6 + 2 = 44 of camera 24.
  for (int layer = 0; layer < 3; ++layer)
    for (int h = 0; h < exposures; ++h)
      for (int p = 0; p < kPositions[layer]; ++p) order.push_back({layer, p * 6 + h, CameraAt(layer, p), h});
  return order;
}

int TorvDumpRawShot(const TorvRawShot& shot, TagControlSignals* c) {
  const std::vector<TorvRawEntry> order = TorvRawDumpOrder(shot.Exposures());
  // One entry per camera, handed to PreProcRawData for all exposures and logged at the end.
  int phase[25] = {};
  const std::string folder = TorvRawFolder(shot.oriPath);
  if (access(folder.c_str(), W_OK) != 0 && mkdir(folder.c_str(), 0777) != 0) {
    TORV_LOG("mkdir error\n");
    return Fail(c, 12);
  }
  std::unique_ptr<uint16_t[]> raw(new (std::nothrow) uint16_t[kRawSamples]);
  if (!raw) {
    TORV_LOG("raw buffer error\n");
    return Fail(c, 13);
  }

  TorvLoadNew(1, 0);  // primes the chain
  TorvSleepMs(80);
  const size_t n = order.size();
  // One pass more than there are entries: the last one requests nothing and only saves the final
  // frame.
  for (size_t i = 0; i <= n; ++i) {
    // The layer sits above the low six bits: layer 2, sub-image 44 gives 172. The largest value,
    // 175 with six exposures, stays clear of the idle 255.
    if (i < n) c->rawLoadInfo = static_cast<uint8_t>(order[i].layer * 64 + order[i].subIdx);
    // Taken right after the request, so time spent saving counts towards the 200 ms.
    const uint32_t start = TorvGetTime();
    if (i > 0) {
      // The frame dumped in the previous pass, while this one settles.
      const TorvRawEntry& e = order[i - 1];
      char name[32];
      std::snprintf(name, sizeof name, "RAW_%02d_%d.dng", e.camIdx, e.hdrIdx);
      const std::string path = folder + name;
      TORV_LOG("SaveRaw:%s\n", path.c_str());
      PreProcRawData(raw.get(), kTorvRawWidth, kTorvRawHeight, e.camIdx, phase);
      if (TorvSaveDNG(raw.get(), kTorvRawWidth, kTorvRawHeight, e.camIdx, e.hdrIdx, &shot, path.c_str()) != 0)
        return Fail(c, 14);
    }
    while (TorvGetTime() - start < kSettleMs) TorvSleepMs(10);
    if (i < n) {
      TORV_LOG("DumpRaw layIdx:%d, subIdx:%d\n", order[i].layer, order[i].subIdx);
      if (TorvDumpRaw(raw.get(), kRawSamples) != 0) return Fail(c, 13);
    }
  }
  for (int cam = 0; cam < 25; ++cam) TORV_LOG("order%02d: %d\n", cam, phase[cam]);
  c->rawLoadInfo = 255;
  c->needSave = 0;
  return 0;
}
