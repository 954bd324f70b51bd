// The FPGA's command vocabulary, its status reads and the waits built on them.
#include "camera/TorvLog.h"
#include "camera/fpga_ctrl.h"

namespace {

constexpr uint8_t kAllLayers = 3;
constexpr uint8_t kAllCameras = 15;

// Splits wide values for a frame, which carries the highest byte first: a delay of 0x012345 is
// sent as 0x01, 0x23, 0x45. Delay bits above 23 are dropped.
uint8_t Byte(uint32_t v, int shift) { return static_cast<uint8_t>((v >> shift) & 0xFF); }

// One-camera sensor commands reach at most camera 8 on layer 0, 7 elsewhere.
uint8_t OneCamera(uint8_t layIdx, uint8_t camIdx) { return BMin(camIdx, layIdx == 0 ? 8 : 7); }

// Status of layers 0, 1 and 2, read in this order, combined: all non-zero
// (needAll) or any non-zero; -1 when a read failed.
int ReadThreeLayers(uint8_t code, bool needAll) {
  int answers[3];
  for (uint8_t layer = 0; layer < 3; ++layer) {
    answers[layer] = TorvSpiRead(layer, code);
    // A failed read ends the query at once, so it cannot pass for a zero or non-zero status.
    if (answers[layer] < 0) return -1;
  }
  // Answers 1, 0 and 5 give 0 when all layers are needed and 1 when any will do.
  int all = 1, any = 0;
  for (int a : answers) {
    if (a == 0) all = 0;
    else any = 1;
  }
  return needAll ? all : any;
}

// Polls at least once, even with waitTime 0, and sleeps 1 ms between polls. A negative answer ends
// the wait immediately, as a positive one does.
int WaitStatus(int (*poll)(), int waitTime, const char* what) {
  const uint32_t start = TorvGetTime();
  int rlt;
  for (;;) {
    rlt = poll();
    if (rlt != 0) break;
    // The unsigned difference stays right when the clock wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
    // Widening it to 64 bits keeps the comparison signed, so a negative waitTime expires after the
    // first poll instead of becoming a huge limit.
    if (static_cast<int64_t>(TorvGetTime() - start) >= waitTime) break;
    TorvSleepMs(1);
  }
  if (rlt > 0) return 0;
  TORV_LOG("%s error, rlt = %d\n", what, rlt);
  // A status of 0 here can only mean that the time ran out.
  return rlt < 0 ? -1 : -2;
}

}  // namespace

int TorvSpiSetFifoResetAll(uint8_t isHigh) { return TorvSpiWrite(kAllLayers, 0, isHigh ? 0x12 : 0x13, 0, 0, 0); }

int TorvSpiMainDelaySetupAndRunAll(uint32_t delay) {
  return TorvSpiWrite(kAllLayers, 0, 0x14, Byte(delay, 16), Byte(delay, 8), Byte(delay, 0));
}

int TorvSpiWriteExpsReg(uint8_t regMode, uint8_t regIdx, uint8_t regData) {
  // The mode sits in bits 7..5 and the register index, times four, in bits 4..2: mode 2 with index
  // 3 gives 0x4C. The mask keeps the index out of the mode bits, so index 8 wraps to 0.
  return TorvSpiWrite(1, 0, 0x15, static_cast<uint8_t>(regMode << 5 | ((regIdx * 4) & 0x1F)), regData, 0);
}

int TorvSpiSetColumnSize(uint8_t columnSize256) { return TorvSpiWrite(kAllLayers, 0, 0x16, columnSize256, 0, 0); }

int TorvSpiSetVsyncMaxCnt(uint8_t layIdx, uint8_t vsyncMaxCnt) {
  return TorvSpiWrite(layIdx, kAllCameras, 0x17, vsyncMaxCnt, 0, 0);
}

int TorvSpiGetRegValueAll(uint8_t regIdx) {
  // Only indices 0..7 exist; the index is placed in bits 5..3, so 5 is sent as 40.
  return TorvSpiWrite(kAllLayers, kAllCameras, 0xB0, static_cast<uint8_t>((regIdx & 7) * 8), 0, 0);
}

int TorvSpiCapturePrepareAll() { return TorvSpiWrite(kAllLayers, 0, 0xD0, 0, 0, 0); }
int TorvSpiCaptureStartAll() { return TorvSpiWrite(kAllLayers, 0, 0xD1, 0, 0, 0); }
int TorvSpiSetCaptureHdrAll(uint8_t enable) { return TorvSpiWrite(kAllLayers, 0, enable ? 0xD2 : 0xD3, 0, 0, 0); }

int TorvSpiCaptureLoadNew(uint8_t layIdx, uint8_t raddrH) {
  return TorvSpiWrite(layIdx, 0, 0xD6, raddrH & 0x3F, 0, 0);
}

int TorvSpiSelectDataSrcOneLayer(uint8_t layIdx, uint8_t selSrc1) {
  return TorvSpiWrite(layIdx, 0, selSrc1 ? 0xD9 : 0xD8, 0, 0, 0);
}

int TorvSpiSetParalSendOneLayer(uint8_t layIdx, uint8_t enable) {
  return TorvSpiWrite(layIdx, 0, enable ? 0xDA : 0xDB, 0, 0, 0);
}

int TorvSpiSetExposureOrgAll(uint16_t exposureOrg) {
  return TorvSpiWrite(kAllLayers, 0, 0xDD, Byte(exposureOrg, 8), Byte(exposureOrg, 0), 0);
}

int TorvSpiSubDelaySetupOneCamera(uint8_t layIdx, uint8_t camIdx, uint32_t delay) {
  return TorvSpiWrite(layIdx, camIdx, 0xE1, Byte(delay, 16), Byte(delay, 8), Byte(delay, 0));
}

int TorvSpiSubDelaySetupAll(uint32_t delay) {
  return TorvSpiWrite(kAllLayers, kAllCameras, 0xE1, Byte(delay, 16), Byte(delay, 8), Byte(delay, 0));
}

int TorvSpiSubDelayRunAll() { return TorvSpiWrite(kAllLayers, kAllCameras, 0xE2, 0, 0, 0); }

int TorvSpiSubWaitVysncAll(uint32_t maxDelay, uint8_t selPosEdge) {
  // The maximum delay has to be set up before the wait command. If that frame fails, the wait is
  // not sent, and -2 tells this case from a failed wait command, -1.
  if (TorvSpiSubDelaySetupAll(maxDelay) != 0) return -2;
  return TorvSpiWrite(kAllLayers, kAllCameras, selPosEdge ? 0xE3 : 0xE4, 0, 0, 0);
}

int TorvSpiSetCamResetnAll(uint8_t isHigh) { return TorvSpiWrite(kAllLayers, 0, isHigh ? 0xE5 : 0xE6, 0, 0, 0); }

int TorvSpiCciWriteOneCamera(uint8_t layIdx, uint8_t camIdx, uint16_t cciAddr, uint8_t cciData) {
  // The camera is clamped, so 15 does not address every camera here: it becomes 8 on layer 0 and 7
  // elsewhere. Use the one-layer or all-camera function to reach several.
  return TorvSpiWrite(layIdx, OneCamera(layIdx, camIdx), 0xF0, Byte(cciAddr, 8), Byte(cciAddr, 0), cciData);
}

int TorvSpiCciWriteOneLayer(uint8_t layIdx, uint16_t cciAddr, uint8_t cciData) {
  return TorvSpiWrite(layIdx, kAllCameras, 0xF0, Byte(cciAddr, 8), Byte(cciAddr, 0), cciData);
}

int TorvSpiCciWriteAll(uint16_t cciAddr, uint8_t cciData) {
  return TorvSpiWrite(kAllLayers, kAllCameras, 0xF0, Byte(cciAddr, 8), Byte(cciAddr, 0), cciData);
}

int TorvSpiCciWriteCalcAll(uint16_t cciAddr) {
  return TorvSpiWrite(kAllLayers, kAllCameras, 0xF1, Byte(cciAddr, 8), Byte(cciAddr, 0), 0);
}

int TorvSpiCciReadOneCamera(uint8_t layIdx, uint8_t camIdx, uint16_t cciAddr) {
  // This only requests the register; the value is fetched later with TorvSpiReadCci, after the
  // FPGA reports ready.
  return TorvSpiWrite(layIdx, OneCamera(layIdx, camIdx), 0xF2, Byte(cciAddr, 8), Byte(cciAddr, 0), 0);
}

// Ready and finished must hold on all three layers, while almost full and load busy already count
// when a single layer reports them.
int TorvSpiIsReady() { return ReadThreeLayers(0x40, true); }
int TorvSpiIsFifoAlmostFull() { return ReadThreeLayers(0x41, false); }
int TorvSpiIsCapConfFinish() { return ReadThreeLayers(0x43, true); }
int TorvSpiIsCapSaveFinish() { return ReadThreeLayers(0x44, true); }
int TorvSpiReadCci(uint8_t layIdx, uint8_t isSub0) { return TorvSpiRead(layIdx, isSub0 ? 0x45 : 0x46); }
int TorvSpiReadLoadBusy() { return ReadThreeLayers(0x48, false); }
int TorvSpiReadHsyncErr(uint8_t layIdx, uint8_t idx) { return TorvSpiRead(layIdx, idx ? 0x4A : 0x49); }
int TorvSpiReadFifoEmpty(uint8_t layIdx) { return TorvSpiRead(layIdx, 0x4B); }
int TorvSpiReadSaveFinish(uint8_t layIdx) { return TorvSpiRead(layIdx, 0x4C); }
int TorvSpiReadCalcCnt() { return TorvSpiRead(1, 0x4D); }
int TorvSpiReadCamdataAvg() { return TorvSpiRead(1, 0x4E); }

int TorvSpiReadExposure() {
  // The 24-bit exposure is gathered from three status bytes of layer 1: high 1, mid 2 and low 3
  // give 65536 + 512 + 3 = 66051. One failed byte discards the whole value.
  const int low = TorvSpiRead(1, 0x52);
  const int mid = TorvSpiRead(1, 0x51);
  const int high = TorvSpiRead(1, 0x50);
  if (low < 0 || mid < 0 || high < 0) return -1;
  return (high << 16) + (mid << 8) + low;
}

int TorvSpiWaitReady(int waitTime) { return WaitStatus(TorvSpiIsReady, waitTime, "TorvSpiIsReady"); }

int TorvSpiWaitCapSaveFinish(int waitTime) {
  return WaitStatus(TorvSpiIsCapSaveFinish, waitTime, "TorvSpiIsCapSaveFinish");
}

// Requests the register, waits and then fetches the byte. The wait needs all three layers ready,
// although one camera is addressed. A read failure during the wait and a timeout both return -2;
// -1 comes from the final fetch.
int TorvSpiCciRead(uint8_t layIdx, uint8_t camIdx, uint16_t cciAddr, int waitTime) {
  if (TorvSpiCciReadOneCamera(layIdx, camIdx, cciAddr) != 0) return -3;
  if (TorvSpiWaitReady(waitTime) != 0) {
    TORV_LOG("TorvSpiWaitReady error, layIdx = %d, camIdx = %d, waitTime = %d\n", layIdx, camIdx, waitTime);
    return -2;
  }
  // Cameras 0..6 answer through status 0x45, the others through 0x46. An index beyond the layer's
  // range was clamped to 7 or 8 in the request, so it still selects the matching status.
  return TorvSpiReadCci(layIdx, camIdx < 7);
}

int TorvSpiCciBatchWriteAll(const uint32_t* regTable, int regNum) {
  for (int i = 0; i < regNum; ++i) {
    // An entry 0x301A05 writes 0x05 to register 0x301A. Entries go out in table order and the
    // first failure stops the batch, leaving the earlier ones written.
    if (TorvSpiCciWriteAll(static_cast<uint16_t>(regTable[i] >> 8), static_cast<uint8_t>(regTable[i] & 0xFF)) != 0)
      return -1;
  }
  return 0;
}
