// The exposure run against the board's FPGA capture model: metering, the
// sequencer's slots, the checks and the tries.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <tuple>
#include <vector>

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

// The FPGA commands of a capture preparation and of the exposure and gain
// update that follows every sensor frame, as the board's command log holds
// them: from the frame-sync counts (right after the sensor tables) to the
// end of the twelfth update.
struct Command {
  int layer, camera, code, h, m, l;  // -1: any value (the limit of a frame-sync wait)
  bool operator==(const Command& o) const {
    auto same = [](int a, int b) { return a < 0 || b < 0 || a == b; };
    return layer == o.layer && camera == o.camera && code == o.code && same(h, o.h) && same(m, o.m) && same(l, o.l);
  }
  friend std::ostream& operator<<(std::ostream& os, const Command& c) {
    return os << c.layer << "/" << c.camera << " 0x" << std::hex << c.code << " " << c.h << " " << c.m << " " << c.l
              << std::dec;
  }
};

Command SensorWrite(int reg, int value) { return {3, 15, 0xF0, reg >> 8, reg & 0xFF, value}; }
Command Delay(int layer, int camera, int delay) {
  return {layer, camera, 0xE1, delay >> 16 & 0xFF, delay >> 8 & 0xFF, delay & 0xFF};
}
void FrameSyncWait(std::vector<Command>* out, int limit, bool rising) {
  out->push_back(limit < 0 ? Command{3, 15, 0xE1, -1, -1, -1} : Delay(3, 15, limit));
  out->push_back({3, 15, rising ? 0xE3 : 0xE4, 0, 0, 0});
}

class CapturePrepareTest : public BoardTest,
                           public ::testing::WithParamInterface<std::tuple<int, int, int>> {};

TEST_P(CapturePrepareTest, CommandsOfThePreparationAndEveryFrame) {
  const int mode = std::get<0>(GetParam()), columnSize = std::get<1>(GetParam()), base = std::get<2>(GetParam());
  StartBoard();
  auto c = std::make_unique<TagControlSignals>();
  TorvInitControlSignals(c.get());
  ASSERT_EQ(TorvDeviceOpen(c.get()), 0);
  Fpga().ClearRecords();
  ASSERT_EQ(TorvCapturePrepare(c.get(), base, 1, mode, columnSize), 0);

  auto scaled = [columnSize](int delay) { return delay * columnSize / 1944; };
  const int clamped = std::max(8, std::min(base, 2272));
  const int counts[3] = {mode < 2 ? 119 : 170, mode < 2 ? 86 : 137, mode < 2 ? 85 : 136};
  std::vector<Command> expected;
  for (int layer = 0; layer < 3; ++layer) expected.push_back({layer, 15, 0x17, counts[layer], 0, 0});
  expected.push_back({3, 0, 0xDD, clamped >> 8, clamped & 0xFF, 0});
  expected.push_back({3, 0, 0xD2, 0, 0, 0});
  expected.push_back({3, 0, 0x16, columnSize >> 8, 0, 0});
  for (const Command& w : {SensorWrite(0x380C, columnSize >> 8), SensorWrite(0x380D, columnSize & 0xFF),
                           SensorWrite(0x3500, clamped >> 12 & 0x0F), SensorWrite(0x3501, clamped >> 4 & 0xFF),
                           SensorWrite(0x3502, (clamped & 0x0F) << 4), SensorWrite(0x380E, 9), SensorWrite(0x380F, 166),
                           SensorWrite(0x3508, 0), SensorWrite(0x3509, 128)})
    expected.push_back(w);
  expected.push_back(Delay(0, 15, scaled(256)));
  expected.push_back(Delay(1, 0, scaled(1358)));
  expected.push_back(Delay(1, 7, scaled(2460)));
  expected.push_back(Delay(2, 15, scaled(2460)));
  expected.push_back({3, 15, 0xE2, 0, 0, 0});
  expected.push_back(SensorWrite(0x0100, 1));
  FrameSyncWait(&expected, -1, false);
  FrameSyncWait(&expected, -1, true);
  FrameSyncWait(&expected, -1, true);
  expected.push_back(Delay(3, 15, scaled(80)));
  expected.push_back({3, 15, 0xE2, 0, 0, 0});
  expected.push_back({3, 0, 0xD0, 0, 0, 0});
  expected.push_back({3, 0, 0xD1, 0, 0, 0});
  // Every frame: wait for it, delay all cameras by a frame's worth, then the
  // FPGA's values 0..6 into exposure, frame length and gain registers.
  const int kFrameRegs[7] = {0x3500, 0x3501, 0x3502, 0x380E, 0x380F, 0x3508, 0x3509};
  for (int frame = 0; frame < 12; ++frame) {
    FrameSyncWait(&expected, scaled(6075), true);
    expected.push_back(Delay(3, 15, scaled(6075)));
    expected.push_back({3, 15, 0xE2, 0, 0, 0});
    for (int k = 0; k < 7; ++k) {
      expected.push_back({3, 15, 0xB0, k * 8, 0, 0});
      expected.push_back({3, 15, 0xF1, kFrameRegs[k] >> 8, kFrameRegs[k] & 0xFF, 0});
    }
    expected.push_back({3, 15, 0xB0, 7 * 8, 0, 0});
  }

  std::vector<Command> sent;
  for (const board::FpgaFrame& f : Fpga().Frames())
    if (!f.read && (!sent.empty() || f.code == 0x17)) sent.push_back({f.layer, f.camera, f.code, f.h, f.m, f.l});
  ASSERT_EQ(sent.size(), expected.size());
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], expected[i]) << "command " << i;
}

// Mode 0 at the normal line length; mode 2 at a doubled one with a base
// exposure above the FPGA's limit.
INSTANTIATE_TEST_SUITE_P(Prepare, CapturePrepareTest,
                         ::testing::Values(std::make_tuple(0, 1944, 300), std::make_tuple(2, 3888, 5000)));

}  // namespace
