/*
 * Runs one shot on the FPGA and its sensors, from waking them to the captured frames waiting in
 * the FPGA. Each attempt prepares the hardware, then polls the brightness averages while feeding
 * exposure updates to the sensors, and writes the six bracket slots once the exposure is known. It
 * then waits for the sequencer to finish its configuration, checks the line sync and waits for
 * saving. A failed attempt reinitialises the FPGA and starts again from preparation, metering
 * included. Most failures leave through standby, so the next run has to wake the FPGA again.
 */
#include "camera/TorvCapture.h"

#include <cmath>
#include <cstring>

#include "camera/TorvControlSignals.h"
#include "camera/TorvExposure.h"
#include "camera/TorvLog.h"
#include "camera/TorvStartup.h"
#include "camera/angle_reader.h"
#include "camera/fpga_ctrl.h"
#include "camera/fpga_ctrl_services.h"

namespace {

// Delays are given for a column size of kTorvColumnSize and grow in proportion: twice the column
// size gives twice the delay. The division drops the remainder.
uint32_t Scaled(uint32_t delay, int columnSize) { return delay * static_cast<uint32_t>(columnSize) / kTorvColumnSize; }

// The calls in the braces have run, left to right, before this looks at a result. A failed write
// therefore does not stop the later ones of its own list; the "ok &&" before the next list does.
bool AllOk(std::initializer_list<int> results) {
  for (int r : results)
    if (r != 0) return false;
  return true;
}

// Writes the six slots into the sequencer and fills the result.
void SetBrackets(const TorvCaptureRequest& rq, bool manual, const TorvManualPlan& plan, int64_t e,
                 TorvCaptureResult* out) {
  const int brackets = TorvBracketCount(rq.captureMode);
  char text[256];
  int n = std::snprintf(text, sizeof text, "column:%d", out->totalColumns / 2);
  for (int i = 0; i < 6; ++i) {
    const int64_t ei = TorvBracketValue(rq.captureMode, i, e);
    const TorvSlot slot = manual ? TorvManualSlot(plan.gainA, plan.gainB, ei)
                                 : TorvAutoSlot(rq.antiFlicker, rq.isoMode, e, ei);
    uint8_t bytes[8];
    // With three brackets the flag is true from the third slot on, so the unused slots carry it as
    // well; otherwise just the sixth slot gets it.
    TorvSlotBytes(slot, brackets == 3 ? i >= 2 : i == 5, bytes);
    // The sequencer's slots count from 1, the arrays here from 0.
    for (uint8_t b = 0; b < 8; ++b) TorvSpiWriteExpsReg(static_cast<uint8_t>(i + 1), b, bytes[b]);
    out->shutterLines[i] = static_cast<int32_t>(slot.ShutterLines());
    out->totalLines[i] = static_cast<int32_t>(slot.TotalLines());
    out->gain[i] = slot.Gain();
    // snprintf returns the length it wanted to write, so n can pass the buffer's end. The test
    // then stops further appending, which would start outside the text.
    if (n > 0 && n < static_cast<int>(sizeof text))
      n += std::snprintf(text + n, sizeof text - n, " %d,%d,%d", out->shutterLines[i], out->totalLines[i],
                         out->gain[i]);
  }
  TORV_LOG("%s", text);
}

}  // namespace

// Waits for the frame and runs the delay first, then moves values 0 to 6 one by one into the
// sensor registers listed in kRegs. The order of kRegs must match the FPGA's value index. Value 7
// is fetched last and has no register write here.
void TorvCaptureAEAGConf(int columnSize) {
  const uint32_t delay = Scaled(6075, columnSize);
  TorvSpiSubWaitVysncAll(delay, 1);
  TorvSpiSubDelaySetupAll(delay);
  TorvSpiSubDelayRunAll();
  static const uint16_t kRegs[7] = {0x3500, 0x3501, 0x3502, 0x380E, 0x380F, 0x3508, 0x3509};
  for (uint8_t k = 0; k < 7; ++k) {
    TorvSpiGetRegValueAll(k);
    TorvSpiCciWriteCalcAll(kRegs[k]);
  }
  TorvSpiGetRegValueAll(7);
}

int TorvCapturePrepare(TagControlSignals* c, int baseExposure, int hdrEnable, int captureMode, int columnSize) {
  if (TorvFpgaAwake() != 0) {
    TORV_LOG("TorvFpgaAwake error\n");
    TorvFpgaStandby();
    return -1;
  }
  TorvSpiSetFifoResetAll(1);
  TorvSpiSetFifoResetAll(0);
  if (c->usbMode & kTorvUsbSerial)
    TorvReadGpsCompass(&c->longitude, &c->latitude, &c->compassValue, &c->gpsState, c->vertexReady == 1);
  if (TorvInitAllCameras() != 0) {
    TORV_LOG("TorvInitAllCameras error\n");
    TorvFpgaStandby();
    return -1;
  }
  // One count per layer. Modes 0 and 1 share a set and the higher modes use the other, the same
  // split as for the time limits in TorvCapture.
  const uint8_t* counts = captureMode < 2 ? reinterpret_cast<const uint8_t*>("\x77\x56\x55")
                                          : reinterpret_cast<const uint8_t*>("\xAA\x89\x88");
  // The base is held to 8..2272 and later spread over three registers as base times 16: 32 becomes
  // 0x00, 0x02, 0x00, with the low four bits of the last register left zero.
  const uint16_t base = static_cast<uint16_t>(LMax(8, LMin(baseExposure, 2272)));
  const uint8_t colH = static_cast<uint8_t>(columnSize >> 8), colL = static_cast<uint8_t>(columnSize & 0xFF);
  bool ok = AllOk({TorvSpiSetVsyncMaxCnt(0, counts[0]), TorvSpiSetVsyncMaxCnt(1, counts[1]),
                   TorvSpiSetVsyncMaxCnt(2, counts[2]), TorvSpiSetExposureOrgAll(base),
                   TorvSpiSetCaptureHdrAll(static_cast<uint8_t>(hdrEnable)), TorvSpiSetColumnSize(colH),
                   TorvSpiCciWriteAll(0x380C, colH), TorvSpiCciWriteAll(0x380D, colL),
                   TorvSpiCciWriteAll(0x3500, static_cast<uint8_t>((base >> 12) & 0x0F)),
                   TorvSpiCciWriteAll(0x3501, static_cast<uint8_t>((base >> 4) & 0xFF)),
                   TorvSpiCciWriteAll(0x3502, static_cast<uint8_t>((base & 0x0F) << 4)),
                   TorvSpiCciWriteAll(0x380E, 9), TorvSpiCciWriteAll(0x380F, 166), TorvSpiCciWriteAll(0x3508, 0),
                   TorvSpiCciWriteAll(0x3509, 128)});
  // Reached only when the register setup succeeded. The write to 0x0100 comes last, after the
  // staggered delays have run.
  ok = ok && AllOk({TorvSpiSubDelaySetupOneCamera(0, 15, Scaled(256, columnSize)),
                    TorvSpiSubDelaySetupOneCamera(1, 0, Scaled(1358, columnSize)),
                    TorvSpiSubDelaySetupOneCamera(1, 7, Scaled(2460, columnSize)),
                    TorvSpiSubDelaySetupOneCamera(2, 15, Scaled(2460, columnSize)), TorvSpiSubDelayRunAll(),
                    TorvSpiCciWriteAll(0x0100, 1)});
  const uint32_t wait = Scaled(6075, columnSize);
  ok = ok && AllOk({TorvSpiSubWaitVysncAll(wait, 0), TorvSpiSubWaitVysncAll(wait, 1), TorvSpiSubWaitVysncAll(wait, 1),
                    TorvSpiSubDelaySetupAll(Scaled(80, columnSize)), TorvSpiSubDelayRunAll(),
                    TorvSpiCapturePrepareAll(), TorvSpiCaptureStartAll()});
  if (!ok) {
    TorvFpgaStandby();
    return -1;
  }
  // These updates do not affect the result; the capture has already been started.
  for (int i = 0; i < 12; ++i) TorvCaptureAEAGConf(columnSize);
  return 0;
}

int TorvCapture(TagControlSignals* c, const TorvCaptureRequest& rq, int32_t* finalExposure, TorvCaptureResult* out) {
  // evComp counts thirds of a stop: 3 doubles the exposure, -3 halves it, 0 leaves it alone.
  const double ratio = std::pow(2.0, rq.evComp / 3.0);
  const bool manual = (rq.captureMode & 1) != 0;
  TorvManualPlan plan;
  int64_t meterLimit = rq.captureMode > 1 ? 7000 : 4000, saveLimit = rq.captureMode > 1 ? 8000 : 5000;
  if (manual) {
    plan = TorvPlanManual(rq.captureMode, rq.antiFlicker, rq.manualExpsUs, rq.manualIso);
    meterLimit = plan.meterLimitMs;
    saveLimit = plan.saveLimitMs;
  }
  // An automatic run takes the default column size of TorvManualPlan, as plan is filled for manual
  // modes only.
  const int columnSize = plan.columnSize;
  out->totalColumns = 2 * columnSize;
  out->tiltX = out->tiltY = 0;

  bool started = false, saved = false;
  int hsync0 = 0;
  // A failed preparation ends the run at once and does not use up another try; the other failures
  // do.
  for (int attempt = 0; attempt < 3 && !saved; ++attempt) {
    int averages[256];
    std::memset(averages, 0, sizeof averages);
    bool bracketsSet = false, configured = false;
    if (TorvCapturePrepare(c, 32, 1, rq.captureMode, columnSize) != 0) return -1;

    const uint32_t start = TorvGetTime();
    for (;;) {
      const int n = TorvSpiReadCalcCnt();
      if (n >= 0) {
        const int average = TorvSpiReadCamdataAvg();
        if (average >= 0) averages[n] = average;
      }
      if (!bracketsSet && n >= 0) {
        const int now = averages[n], before = n >= 2 ? averages[n - 2] : 0;
        // Compares the average with the one two counts earlier, and both must lie within a factor
        // of 6/5. With 100 before, 84 to 119 now counts as settled. A zero on either side fails
        // the test, so a missing average cannot pass for a steady one.
        const bool settled = n > 3 && 5 * now < 6 * before && 5 * before < 6 * now;
        // After count 31 the run goes on with an unsettled average. Manual runs and second halves
        // already know their exposure and wait just for count 1.
        if (settled || n > 31 || (manual && n > 0) || (rq.twoHalfIdx == 2 && n > 0)) {
          int64_t e = plan.exposure;
          if (!manual) {
            if (rq.twoHalfIdx == 2) {
              // The second half takes over the first half's exposure, so that both halves match.
              e = *finalExposure;
            } else {
              const int x = TorvSpiReadExposure();
              e = TorvMeteredExposure(rq.captureMode, x < 0 ? 0 : x, ratio, averages[n]);
              e = TorvQuantizeExposure(rq.antiFlicker, e);
            }
            *finalExposure = static_cast<int32_t>(e);
          }
          SetBrackets(rq, manual, plan, e, out);
          // The tilt is read at the moment the brackets are set, close to the exposure itself.
          // Without a ready sensor or a good reading it is 0.
          if (c->vertexReady == 1) {
            if (TorvReadAngle(&out->tiltX, &out->tiltY) != 0) out->tiltX = out->tiltY = 0;
          } else {
            out->tiltX = out->tiltY = 0;
          }
          bracketsSet = true;
        }
      }
      // Tested before the time limit, so a configuration that finishes right at the limit still
      // counts.
      if (TorvSpiIsCapConfFinish() == 1) {
        configured = true;
        break;
      }
      if (TorvGetTime() - start >= static_cast<uint32_t>(meterLimit)) break;
      // Updates go on until the sequencer is done, also after the brackets are set, but pause
      // while the FIFO is almost full or its state cannot be read.
      if (TorvSpiIsFifoAlmostFull() == 0) TorvCaptureAEAGConf(columnSize);
      else TorvSleepMs(1);
    }

    int hsync[3];
    started = configured;
    for (uint8_t layer = 0; layer < 3; ++layer) {
      const int high = TorvSpiReadHsyncErr(layer, 0), low = TorvSpiReadHsyncErr(layer, 1);
      // High byte 1 and low byte 2 give 258. A positive value on any layer rejects the attempt,
      // while an unreadable one (-1) does not.
      hsync[layer] = high < 0 || low < 0 ? -1 : high << 8 | low;
      if (hsync[layer] > 0) started = false;
    }
    hsync0 = hsync[0];
    if (started) {
      TorvSpiSetFifoResetAll(1);
      TorvSpiSetFifoResetAll(0);
      saved = TorvSpiWaitCapSaveFinish(static_cast<int>(saveLimit)) == 0;
      if (!saved) {
        TORV_LOG("Retry hasCamSaveFinish Save0:%d  Save1:%d  Save2:%d Empty0:%d  Empty1:%d  Empty2:%d ",
                 TorvSpiReadSaveFinish(0), TorvSpiReadSaveFinish(1), TorvSpiReadSaveFinish(2),
                 TorvSpiReadFifoEmpty(0), TorvSpiReadFifoEmpty(1), TorvSpiReadFifoEmpty(2));
        TorvFpgaReInit();
      }
    } else {
      TORV_LOG("Retry hasCapLoadStart Finish0:%d  Finish1:%d  Finish2:%d Hsync0:%d  Hsync1:%d  Hsync2:%d ",
               TorvSpiRead(0, 0x43), TorvSpiRead(1, 0x43), TorvSpiRead(2, 0x43), hsync[0], hsync[1], hsync[2]);
      TorvFpgaReInit();
    }
  }
  if (!saved) {
    TORV_LOG(started ? "TorvSpiWaitCapSaveFinish error" : "TorvSpiIsCapConfFinish error");
    TorvSleepMs(100);
    TorvFpgaStandby();
    // started still holds the last attempt's state, so the code tells how the final try failed,
    // not the earlier ones.
    return started ? -3 : -2;
  }
  GetCameraTemperature(c);
  TorvSpiSetCamResetnAll(0);
  TorvSpiSetCamResetnAll(0);
  // The layers are linked from 2 down to 0, and layer 0 is recorded as the one loaded last.
  TorvSpiSelectDataSrcOneLayer(2, 1);
  TorvSpiSetParalSendOneLayer(1, 1);
  TorvSpiSelectDataSrcOneLayer(1, 1);
  TorvSpiSetParalSendOneLayer(0, 1);
  TorvSpiSelectDataSrcOneLayer(0, 0);
  TorvSetLastLoadLayer(0);
  return hsync0;
}

void TorvCaptureEnd() {
  TorvSleepMs(100);
  TorvFpgaStandby();
}
