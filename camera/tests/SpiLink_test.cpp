// The SPI link to the FPGA: frames, the command vocabulary, status reads,
// waits, set-up and the configuration load, against the board's FPGA model.
#include <functional>
#include <vector>

#include "camera/tests/BoardFixture.h"

namespace {

// Drives the SPI link against the board's FPGA model and checks both what goes out and what comes
// back. A test starts a board, opens the link, calls one function of the link and then reads the
// frames the model recorded, or its return code and the log. The Open helpers build on each other:
// link alone, then GPIO lines, then a configured FPGA, which the status reads need to get a
// non-zero answer. Recorded frames pile up until ClearRecords, so a test clears them before it
// counts. Failure tests choose the fault in the board's settings first and start the board
// afterwards.
class SpiLinkTest : public BoardTest {
protected:
  // The link alone: frames are recorded, an unconfigured FPGA answers 0.
  void Open() {
    StartBoard();
    // ASSERT_EQ leaves the function it stands in with a plain return, so this helper and those
    // built on it must return void.
    ASSERT_EQ(TorvSpiInit(), 0);
  }
  // Lines set up and the FPGA configured and out of suspend.
  void OpenWithLines() {
    Open();
    TorvGpioInit();
  }
  // The GPIO lines must be set up before the load, because TorvSpiFpgaConf watches the FPGA's
  // InitB and Done lines while it works. The records are cleared last, so a test sees its own
  // frames and none from the set-up.
  void OpenConfigured() {
    OpenWithLines();
    ASSERT_EQ(TorvSpiFpgaConf(confData, kTorvConfDataSize), 0);
    TorvGpioSetFpgaSuspend(0);
    Fpga().ClearRecords();
  }
  const std::vector<board::FpgaFrame>& Frames() { return Fpga().Frames(); }
  // Counts the read frames with this code over all layers, so one poll of three layers adds 3.
  int Reads(int code) {
    int n = 0;
    for (const auto& f : Frames()) n += f.read && f.code == code;
    return n;
  }
};

// Pins the bit layout of a frame's four words. The high byte is layer << 6 | camera << 2 | read <<
// 1 | first word, and the low byte holds the code or a data byte. Layer 3, camera 15 gives 0xC0 |
// 0x3C = 0xFC, and 0xFD in the first word, which also carries the code 0xF0. A read on layer 2
// gives 0x80 | 2 | 1 = 0x83, then 0x82 with empty data.
TEST_F(SpiLinkTest, AddressBytes) {
  Open();
  ASSERT_EQ(TorvSpiWrite(3, 15, 0xF0, 1, 2, 3), 0);
  ASSERT_EQ(TorvSpiRead(2, 0x43), 0);
  // Unmasked, 16 << 2 would be 0x40 and turn layer 0 into layer 1, so the test checks the layer as
  // well as the camera.
  ASSERT_EQ(TorvSpiWrite(0, 16, 0x20, 0, 0, 0), 0);  // camera index wraps into four bits
  ASSERT_EQ(TorvSpiWrite(1, 31, 0x20, 0, 0, 0), 0);
  ASSERT_EQ(Frames().size(), 4u);
  // These references point into the recorded vector, so they are taken after the last transfer: a
  // further frame could make the vector grow and leave them dangling.
  const board::FpgaFrame& all = Frames()[0];
  EXPECT_EQ(all.words[0], 0xFDF0);
  EXPECT_EQ(all.words[1], 0xFC01);
  EXPECT_EQ(all.words[2], 0xFC02);
  EXPECT_EQ(all.words[3], 0xFC03);
  const board::FpgaFrame& status = Frames()[1];
  EXPECT_EQ(status.words[0], 0x8343);
  for (int w = 1; w < 4; ++w) EXPECT_EQ(status.words[w], 0x8200) << w;
  EXPECT_EQ(Frames()[2].camera, 0);
  EXPECT_EQ(Frames()[2].layer, 0);
  EXPECT_EQ(Frames()[3].camera, 15);
  EXPECT_EQ(Frames()[3].layer, 1);
}

// One command and the single frame it must produce: call runs the command, and the numbers are the
// decoded address, code and three data bytes.
struct CommandCase {
  const char* name;
  std::function<int()> call;
  int layer, camera, code, h, m, l;
};

TEST_F(SpiLinkTest, CommandVocabulary) {
  // Layer 3 stands in the frames of the calls that address all layers, while the camera field is 0
  // or 15 depending on the command. Multi-byte values leave high byte first: 0x123456 becomes
  // 0x12, 0x34, 0x56. Some arguments are packed or cut: exposure register (5, 7) gives 5 << 5 | 7
  // << 2 = 0xBC, and load new keeps six bits, so 0x7F arrives as 0x3F. In the CCI rows for layers
  // 0 and 1 the camera sent is one below the index given (9 to 8, 8 to 7), while index 3 on layer
  // 2 goes out unchanged.
  const CommandCase cases[] = {
      {"fifo reset high", [] { return TorvSpiSetFifoResetAll(1); }, 3, 0, 0x12, 0, 0, 0},
      {"fifo reset low", [] { return TorvSpiSetFifoResetAll(0); }, 3, 0, 0x13, 0, 0, 0},
      {"main delay", [] { return TorvSpiMainDelaySetupAndRunAll(0x123456); }, 3, 0, 0x14, 0x12, 0x34, 0x56},
      {"exposure register", [] { return TorvSpiWriteExpsReg(5, 7, 0xAB); }, 1, 0, 0x15, 0xBC, 0xAB, 0},
      {"column size", [] { return TorvSpiSetColumnSize(13); }, 3, 0, 0x16, 13, 0, 0},
      {"vsync count", [] { return TorvSpiSetVsyncMaxCnt(2, 9); }, 2, 15, 0x17, 9, 0, 0},
      {"calculated value", [] { return TorvSpiGetRegValueAll(11); }, 3, 15, 0xB0, 24, 0, 0},
      {"prepare", [] { return TorvSpiCapturePrepareAll(); }, 3, 0, 0xD0, 0, 0, 0},
      {"start", [] { return TorvSpiCaptureStartAll(); }, 3, 0, 0xD1, 0, 0, 0},
      {"hdr on", [] { return TorvSpiSetCaptureHdrAll(1); }, 3, 0, 0xD2, 0, 0, 0},
      {"hdr off", [] { return TorvSpiSetCaptureHdrAll(0); }, 3, 0, 0xD3, 0, 0, 0},
      {"load new", [] { return TorvSpiCaptureLoadNew(2, 0x7F); }, 2, 0, 0xD6, 0x3F, 0, 0},
      {"source 1", [] { return TorvSpiSelectDataSrcOneLayer(1, 1); }, 1, 0, 0xD9, 0, 0, 0},
      {"source 0", [] { return TorvSpiSelectDataSrcOneLayer(1, 0); }, 1, 0, 0xD8, 0, 0, 0},
      {"parallel on", [] { return TorvSpiSetParalSendOneLayer(0, 1); }, 0, 0, 0xDA, 0, 0, 0},
      {"parallel off", [] { return TorvSpiSetParalSendOneLayer(0, 0); }, 0, 0, 0xDB, 0, 0, 0},
      {"exposure base", [] { return TorvSpiSetExposureOrgAll(0xBEEF); }, 3, 0, 0xDD, 0xBE, 0xEF, 0},
      {"sub delay one", [] { return TorvSpiSubDelaySetupOneCamera(1, 5, 0x010203); }, 1, 5, 0xE1, 1, 2, 3},
      {"sub delay all", [] { return TorvSpiSubDelaySetupAll(0x040506); }, 3, 15, 0xE1, 4, 5, 6},
      {"sub delay run", [] { return TorvSpiSubDelayRunAll(); }, 3, 15, 0xE2, 0, 0, 0},
      {"sensors running", [] { return TorvSpiSetCamResetnAll(1); }, 3, 0, 0xE5, 0, 0, 0},
      {"sensors reset", [] { return TorvSpiSetCamResetnAll(0); }, 3, 0, 0xE6, 0, 0, 0},
      {"cci write one", [] { return TorvSpiCciWriteOneCamera(2, 3, 0x3820, 6); }, 2, 3, 0xF0, 0x38, 0x20, 6},
      {"cci write one, layer 0 index 9", [] { return TorvSpiCciWriteOneCamera(0, 9, 0x0100, 1); }, 0, 8, 0xF0, 1, 0, 1},
      {"cci write one, layer 1 index 8", [] { return TorvSpiCciWriteOneCamera(1, 8, 0x0100, 1); }, 1, 7, 0xF0, 1, 0, 1},
      {"cci write layer", [] { return TorvSpiCciWriteOneLayer(1, 0x3821, 0x40); }, 1, 15, 0xF0, 0x38, 0x21, 0x40},
      {"cci write all", [] { return TorvSpiCciWriteAll(0x0103, 1); }, 3, 15, 0xF0, 0x01, 0x03, 1},
      {"cci write calculated", [] { return TorvSpiCciWriteCalcAll(0x3501); }, 3, 15, 0xF1, 0x35, 0x01, 0},
      {"cci read one, layer 0 index 9", [] { return TorvSpiCciReadOneCamera(0, 9, 0x300B); }, 0, 8, 0xF2, 0x30, 0x0B, 0},
      {"cci read one, layer 1 index 8", [] { return TorvSpiCciReadOneCamera(1, 8, 0x300C); }, 1, 7, 0xF2, 0x30, 0x0C, 0},
  };
  Open();
  for (const CommandCase& c : cases) {
    // Clearing per case lets the size check below prove that a command sends exactly one frame,
    // and makes Frames()[0] belong to this case.
    Fpga().ClearRecords();
    ASSERT_EQ(c.call(), 0) << c.name;
    ASSERT_EQ(Frames().size(), 1u) << c.name;
    const board::FpgaFrame& f = Frames()[0];
    EXPECT_FALSE(f.read) << c.name;
    EXPECT_EQ(f.layer, c.layer) << c.name;
    EXPECT_EQ(f.camera, c.camera) << c.name;
    EXPECT_EQ(f.code, c.code) << c.name;
    EXPECT_EQ(f.h, c.h) << c.name;
    EXPECT_EQ(f.m, c.m) << c.name;
    EXPECT_EQ(f.l, c.l) << c.name;
  }

  // This call does not fit the table because it sends two frames: the delay under 0xE1 first, then
  // 0xE3 when the flag is 1 or 0xE4 when it is 0. Two calls therefore leave four frames, with the
  // run codes at positions 1 and 3.
  Fpga().ClearRecords();
  ASSERT_EQ(TorvSpiSubWaitVysncAll(0x0A0B0C, 1), 0);
  ASSERT_EQ(TorvSpiSubWaitVysncAll(0x0A0B0C, 0), 0);
  ASSERT_EQ(Frames().size(), 4u);
  EXPECT_EQ(Frames()[0].code, 0xE1);
  EXPECT_EQ(Frames()[0].h, 0x0A);
  EXPECT_EQ(Frames()[0].l, 0x0C);
  EXPECT_EQ(Frames()[1].code, 0xE3);
  EXPECT_EQ(Frames()[3].code, 0xE4);
}

TEST_F(SpiLinkTest, StatusReadsAndWaits) {
  // The board clock moves only when the link sleeps, so a wait polls a
  // fixed number of times however busy the host is.
  Set("clock_mode", "step");
  // Three different bytes, so a swapped order would show: 0x52 answers 0x03, 0x51 answers 0x02 and
  // 0x50 answers 0x01.
  Set("fpga_exposure", "0x010203");
  OpenConfigured();
  EXPECT_EQ(TorvSpiReadExposure(), 0x010203);
  ASSERT_EQ(Frames().size(), 3u);
  EXPECT_EQ(Frames()[0].code, 0x52);  // read low, middle, high
  EXPECT_EQ(Frames()[1].code, 0x51);
  EXPECT_EQ(Frames()[2].code, 0x50);
  for (const auto& f : Frames()) EXPECT_EQ(f.layer, 1);

  // A ready FPGA: one poll of the three layers, in order.
  Fpga().ClearRecords();
  EXPECT_EQ(TorvSpiWaitReady(0), 0);
  ASSERT_EQ(Frames().size(), 3u);
  for (int layer = 0; layer < 3; ++layer) EXPECT_EQ(Frames()[layer].layer, layer);

  // One layer not ready: all must be; a zero wait still polls once, then times out.
  Fpga().SetStatus(2, 0x40, 0);
  Fpga().ClearRecords();
  EXPECT_EQ(TorvSpiIsReady(), 0);
  EXPECT_EQ(TorvSpiWaitReady(0), -2);
  // Three reads from TorvSpiIsReady and three from the single poll of the zero wait.
  EXPECT_EQ(Reads(0x40), 6);
  EXPECT_TRUE(LogHas("TorvSpiIsReady error, rlt = 0"));
  const int before = Reads(0x40);
  // The clock value is unsigned, so the difference taken below stays right even if the counter
  // wraps during the wait.
  const uint32_t start = TorvGetTime();
  EXPECT_EQ(TorvSpiWaitReady(100), -2);
  EXPECT_GE(TorvGetTime() - start, 100u);
  // Polls fall at 0, 1, ... 100 ms, which makes 101 polls of three layers, or 303 reads. The exact
  // count holds only because of the stepped clock.
  EXPECT_EQ(Reads(0x40) - before, 3 * 101);  // a poll each millisecond, the first at 0

  // Any-of reads and the sensor register read through the layer's latch.
  Fpga().SetStatus(1, 0x41, 1);
  EXPECT_EQ(TorvSpiIsFifoAlmostFull(), 1);
  // Takes back the forced 0 on layer 2 before the sensor reads, one of which goes to that layer.
  Fpga().SetStatus(2, 0x40, -1);
  Fpga().SetSensorReg(0, 8, 0x4D13, 0x37);
  EXPECT_EQ(TorvSpiCciRead(0, 8, 0x4D13, 100), 0x37);  // camera 8 answers through 0x46
  EXPECT_EQ(Frames().back().code, 0x46);
  // The test sets no value for this register, so 0x88 comes from the board model itself. Camera 6
  // is read back through 0x45, unlike camera 8 above, and that latch read is the last frame sent.
  EXPECT_EQ(TorvSpiCciRead(2, 6, 0x300B, 100), 0x88);
  EXPECT_EQ(Frames().back().code, 0x45);
}

// Each status read asks its code on its layers; three-layer reads go through
// layers 0, 1, 2 and combine as all-of or any-of.
TEST_F(SpiLinkTest, StatusVocabulary) {
  struct Case {
    const char* name;
    std::function<int()> call;
    int code;
    std::vector<int> layers;
    bool allOf;  // three-layer reads: all answers non-zero (else any)
  } cases[] = {
      {"cap conf finish", [] { return TorvSpiIsCapConfFinish(); }, 0x43, {0, 1, 2}, true},
      {"cap save finish", [] { return TorvSpiIsCapSaveFinish(); }, 0x44, {0, 1, 2}, true},
      {"fifo almost full", [] { return TorvSpiIsFifoAlmostFull(); }, 0x41, {0, 1, 2}, false},
      {"load busy", [] { return TorvSpiReadLoadBusy(); }, 0x48, {0, 1, 2}, false},
      {"hsync error 0", [] { return TorvSpiReadHsyncErr(2, 0); }, 0x49, {2}, true},
      {"hsync error 1", [] { return TorvSpiReadHsyncErr(2, 1); }, 0x4A, {2}, true},
      {"fifo empty", [] { return TorvSpiReadFifoEmpty(1); }, 0x4B, {1}, true},
      {"save finish", [] { return TorvSpiReadSaveFinish(0); }, 0x4C, {0}, true},
      {"calc count", [] { return TorvSpiReadCalcCnt(); }, 0x4D, {1}, true},
      {"camera data average", [] { return TorvSpiReadCamdataAvg(); }, 0x4E, {1}, true},
  };
  // An unconfigured FPGA answers 0 to everything, which would hide the difference between all-of
  // and any-of.
  OpenConfigured();
  for (const Case& c : cases) {
    // Only layer 1 answers non-zero. An all-of read must then give 0 and an any-of read 1, while a
    // one-layer read on layer 1 must hand back the raw 0x5C.
    for (int layer = 0; layer < 3; ++layer) Fpga().SetStatus(layer, c.code, layer == 1 ? 0x5C : 0);
    Fpga().ClearRecords();
    // For three-layer reads the -1 is a filler that the next line does not use.
    const int single = c.layers.size() == 1 ? (c.layers[0] == 1 ? 0x5C : 0) : -1;
    EXPECT_EQ(c.call(), c.layers.size() == 1 ? single : (c.allOf ? 0 : 1)) << c.name;
    // All three layers are asked even when an earlier answer already settles the result: an all-of
    // read goes on after the 0 from layer 0, an any-of read after the 0x5C from layer 1.
    ASSERT_EQ(Frames().size(), c.layers.size()) << c.name;
    for (size_t i = 0; i < c.layers.size(); ++i) {
      EXPECT_TRUE(Frames()[i].read) << c.name;
      EXPECT_EQ(Frames()[i].code, c.code) << c.name;
      EXPECT_EQ(Frames()[i].layer, c.layers[i]) << c.name;
    }
    // With each layer at 1, all-of and any-of agree on 1, so the all-of reads are seen to succeed
    // too.
    if (c.layers.size() == 3) {
      for (int layer = 0; layer < 3; ++layer) Fpga().SetStatus(layer, c.code, 1);
      EXPECT_EQ(c.call(), 1) << c.name;
    }
  }
  // The loop left code 0x44 at 1 on each layer, so it is set back to 0 to make the zero wait time
  // out with -2.
  for (int layer = 0; layer < 3; ++layer) Fpga().SetStatus(layer, 0x44, 0);
  EXPECT_EQ(TorvSpiWaitCapSaveFinish(0), -2);
  EXPECT_TRUE(LogHas("TorvSpiIsCapSaveFinish error, rlt = 0"));
  for (int layer = 0; layer < 3; ++layer) Fpga().SetStatus(layer, 0x44, 1);
  EXPECT_EQ(TorvSpiWaitCapSaveFinish(0), 0);
}

TEST_F(SpiLinkTest, FailingTransfers) {
  // Counts transfers from 1: the first write passes, and the second and everything after it fail.
  // The three set-up calls of Open do not count.
  Set("spi_fail_from", "2");
  Open();
  EXPECT_EQ(TorvSpiWrite(0, 0, 0x12, 0, 0, 0), 0);
  EXPECT_EQ(TorvSpiWrite(3, 15, 0xF0, 1, 2, 3), -1);
  // The log prints the command in decimal: 0xF0 is 240, and 0x40 below is 64.
  EXPECT_TRUE(LogHas("ioctl SPI_IOC_MESSAGE error, layIdx = 3, camIdx = 15, spiCmd = 240, spiDataH = 1, "
                     "spiDataM = 2, spiDataL = 3"));
  EXPECT_EQ(TorvSpiRead(1, 0x40), -1);
  EXPECT_TRUE(LogHas("ioctl SPI_IOC_MESSAGE error, layIdx = 1, spiCmd = 64"));
  EXPECT_EQ(TorvSpiReadExposure(), -1);
  EXPECT_EQ(TorvSpiIsReady(), -1);
  // A failed transfer ends the wait with -1, so callers can tell it from the timeout's -2.
  // TorvSpiCciRead reports its failure as -3.
  EXPECT_EQ(TorvSpiWaitReady(50), -1);
  EXPECT_EQ(TorvSpiCciRead(0, 0, 0x300B, 50), -3);
  EXPECT_EQ(TorvSpiCciBatchWriteAll(reg28Table, kReg28TableSize), -1);
}

TEST_F(SpiLinkTest, SetUpOnceAndItsFailures) {
  Open();
  const int fd = g_torvSpiFd;
  EXPECT_EQ(TorvSpiInit(), 0);  // already open: nothing set again
  EXPECT_EQ(g_torvSpiFd, fd);
  // Mode, word size and speed make three calls; a second round by the repeated TorvSpiInit would
  // make six.
  EXPECT_EQ(Fpga().SetupCalls(), 3);
  EXPECT_EQ(Sim().DeviceOpens(board::DeviceKind::Spidev), 1);
  EXPECT_EQ(Sim().Events().Lines("SPI_SETUP"),
            (std::vector<std::string>{"SPI_SETUP mode 0", "SPI_SETUP bits 16", "SPI_SETUP speed 25000000"}));

  struct Case {
    const char* setting;
    int result;
    const char* log;
  } cases[] = {{"mode", -2, "ioctl SPI_IOC_WR_MODE error, value = 0"},
               {"bits", -3, "ioctl SPI_IOC_WR_BITS_PER_WORD error, value = 16"},
               {"speed", -4, "ioctl SPI_IOC_WR_MAX_SPEED_HZ error, value = 25000000"}};
  for (const Case& c : cases) {
    Options().settings = {{"spi_fail_setup", c.setting}};
    // Each case needs a fresh board, since TorvSpiInit returns 0 on a link that is already open
    // and would never reach the failing step.
    StartBoard();
    EXPECT_EQ(TorvSpiInit(), c.result) << c.setting;
    EXPECT_TRUE(LogHas(c.log)) << c.setting;
  }
  // Clears the set-up fault so that the missing device is the only thing wrong; opening fails with
  // -1, before the codes -2 to -4 of the set-up steps.
  Options().settings.clear();
  Options().spiDevice = false;
  StartBoard();
  EXPECT_EQ(TorvSpiInit(), -1);
  EXPECT_TRUE(LogHas("Open /dev/spidev0.0 error!"));
}

TEST_F(SpiLinkTest, ConfigurationImage) {
  OpenWithLines();
  ASSERT_EQ(TorvSpiFpgaConf(confData, kTorvConfDataSize), 0);
  const auto& transfers = Fpga().ConfigTransfers();
  ASSERT_EQ(transfers.size(), 2u);
  // The image goes out in pieces of at most 524,288 words (1 MiB); the second transfer carries the
  // remaining 173,852.
  EXPECT_EQ(transfers[0].words, 524288u);
  EXPECT_EQ(transfers[1].words, 173852u);
  EXPECT_EQ(transfers[0].firstWord, confData[0] << 8 | confData[1]);  // bytes leave in their stored order
  EXPECT_TRUE(Fpga().Configured());
  EXPECT_EQ(TorvGpioGetFpgaDone(), 1);

  // An odd length ends with a word whose low byte is 0.
  Options().settings = {{"fpga_image_size", "5"}};
  StartBoard();
  TorvGpioInit();
  ASSERT_EQ(TorvSpiInit(), 0);
  const uint8_t odd[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
  ASSERT_EQ(TorvSpiFpgaConf(odd, 5), 0);
  ASSERT_EQ(Fpga().ConfigTransfers().size(), 1u);
  EXPECT_EQ(Fpga().ConfigTransfers()[0].words, 3u);
  EXPECT_EQ(Fpga().ConfigTransfers()[0].lastWord, 0x5500);
}

TEST_F(SpiLinkTest, ConfigurationFaults) {
  // The result and the log have to be checked together: -1 stands for both a stuck InitB and a
  // failed transfer, and the same InitB message comes with both -1 and -3. In the last case the
  // second transfer fails, whose 173,852 words are the 347,704 bytes in the log.
  struct Case {
    const char* key;
    const char* value;
    int result;
    const char* log;
  } cases[] = {{"fpga_fault", "initb_stuck", -1, "TorvGpioGetFpgaInitD error, rlt = 0"},
               {"fpga_fault", "done_low", -2, "TorvGpioGetFpgaDone error, rlt = 0"},
               {"fpga_fault", "initb_low", -3, "TorvGpioGetFpgaInitD error, rlt = 0"},
               {"spi_fail_from", "2", -1, "ioctl SPI_IOC_MESSAGE error, bufSize = 347704"}};
  for (const Case& c : cases) {
    Options().settings = {{"clock_speed", "20"}, {c.key, c.value}};
    OpenWithLines();
    EXPECT_EQ(TorvSpiFpgaConf(confData, kTorvConfDataSize), c.result) << c.value;
    EXPECT_TRUE(LogHas(c.log)) << c.value << "\n" << Log();
  }
}

}  // namespace
