// The exposure run against the board's FPGA capture model: metering, the
// sequencer's slots, the checks and the tries.
#include <gtest/gtest.h>

#include <memory>

#include "camera/TorvCapture.h"
#include "camera/TorvControlSignals.h"
#include "camera/tests/BoardFixture.h"

namespace {

struct RunCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> settings;
  TorvCaptureRequest request;
  int result;        // TorvCapture's result
  int tries;         // capture preparations the FPGA saw
  int bracketCount;  // metering count at which the brackets were set (0: not checked)
  int middleLines, middleGain;
};

TorvCaptureRequest Mode(int mode, int antiFlicker = 0, int64_t manualUs = 0) {
  TorvCaptureRequest r;
  r.captureMode = mode;
  r.antiFlicker = antiFlicker;
  r.manualExpsUs = manualUs;
  r.manualIso = 100;
  return r;
}

class CaptureRunTest : public BoardTest, public ::testing::WithParamInterface<RunCase> {};

// Frame-sync waits after the capture start until the first sequencer write.
int CountAtBrackets(const board::FpgaModel& fpga) {
  int count = 0;
  bool started = false;
  for (const board::FpgaFrame& f : fpga.Frames()) {
    if (f.read) continue;
    if (f.code == 0xD0) {
      started = false;
      count = 0;
    }
    if (f.code == 0xD1) started = true;
    if (started && f.code == 0xE3) ++count;
    if (started && f.code == 0x15) return count;
  }
  return -1;
}

TEST_P(CaptureRunTest, Run) {
  const RunCase& k = GetParam();
  for (const auto& s : k.settings) Set(s.first, s.second);
  StartBoard();
  auto c = std::make_unique<TagControlSignals>();
  TorvInitControlSignals(c.get());
  ASSERT_EQ(TorvDeviceOpen(c.get()), 0);
  Fpga().ClearRecords();
  int32_t finalExposure = 0;
  TorvCaptureResult r;
  EXPECT_EQ(TorvCapture(c.get(), k.request, &finalExposure, &r), k.result);
  EXPECT_EQ(Fpga().CaptureTries(), k.tries);
  if (k.bracketCount > 0) {
    EXPECT_EQ(CountAtBrackets(Fpga()), k.bracketCount);
  }
  if (k.result == 0) {
    const int middle = k.request.captureMode < 2 ? 1 : 3;
    EXPECT_EQ(r.shutterLines[middle], k.middleLines);
    EXPECT_EQ(r.gain[middle], k.middleGain);
    EXPECT_EQ(LogCount("TorvSpiIsCapConfFinish error"), 0);
  }
}

// Metering settles two counts after the first average is stored (the run
// starts at count 12 after the preparation's 12 updates).
const RunCase kRuns[] = {
    {"Metered", {}, Mode(0), 0, 1, 14, 375, 16},
    {"MeteredAt60Hz", {{"fpga_exposure", "3000"}}, Mode(0, 2), 0, 1, 14, 257, 16},
    {"NeverSettles", {{"capture_fault", "meter_unstable"}}, Mode(0), 0, 1, 32, 375, 16},
    {"ManualAtOnce", {}, Mode(1, 2, 30000), 0, 1, 12, 33333 * 960 / 1944 / 16, 16},
    {"LineSyncOnLayer2Once", {{"capture_fault", "hsync_error:2:1"}}, Mode(0), 0, 2, 14, 375, 16},
    {"LineSyncOnLayer2Always", {{"capture_fault", "hsync_error:2"}}, Mode(0), -2, 3, 0, 0, 0},
    {"SaveNeverEnds", {{"capture_fault", "save_never_ends"}}, Mode(0), -3, 3, 0, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Faults, CaptureRunTest, ::testing::ValuesIn(kRuns),
                         [](const ::testing::TestParamInfo<RunCase>& i) { return std::string(i.param.name); });

}  // namespace
