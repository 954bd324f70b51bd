// The ISP's virtual sensor: modes, frame rates, gain tables, the register
// list and the master sync generator.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "camera/sensor_adapter.h"
#include "camera/tests/BoardFixture.h"
#include "platform/soc/SocSim.h"

namespace {

// Checks the camera's sensor driver by calling its functions as an ISP would and reading back
// three things: the struct or values a call fills, the registers of the simulated board, and
// captured standard output. The driver functions take no handle, so the mode, frame length,
// shutter and gains set by one call shape the answers of the next. Tests therefore start from
// sensor_global_init, and those that need a running sensor go through InitMode0. The last test
// lets the simulated ISP make the calls itself and compares their logged order.
class SensorAdapterTest : public BoardTest {
protected:
  void SetUp() override {
    BoardTest::SetUp();
    StartBoard();
    // The simulation and the driver keep their state outside the fixture, so both are put back
    // before each test.
    soc::Reset();
    sensor_global_init();
  }
  uint32_t Reg(uint32_t addr) { return Sim().Registers().Value(addr); }
  // Mode 0 initialised, as the ISP leaves it.
  void InitMode0() {
    // The size has to be chosen before sensor_init, which programs the sync periods of the current
    // mode. A failing ASSERT leaves only this helper; the calling test carries on.
    ISP_CMOS_SENSOR_IMAGE_MODE_S mode{3264, 2448, 30.0f};
    ASSERT_EQ(cmos_set_image_mode(&mode), 0);
    cmos_set_wdr_mode(WDR_MODE_NONE);
    sensor_init();
  }
};

TEST_F(SensorAdapterTest, ImageModeSelection) {
  struct Case {
    HI_U16 w, h;
    HI_S32 rc;
    int mode;
  };
  // The sizes sit on both sides of each limit. Up to 4196x2160 gives mode 2; one line more,
  // 4000x2161, moves to mode 0, which ends at 4000x3000. One column or line beyond that is
  // refused.
  const Case cases[] = {{3264, 2448, 0, 0},  {1920, 1080, 0, 2},  {4196, 2160, 0, 2}, {4197, 2160, -1, 0},
                        {4000, 2161, 0, 0},  {4000, 3000, 0, 0},  {4001, 3000, -1, 0}, {3264, 3001, -1, 0}};
  for (const Case& c : cases) {
    sensor_global_init();
    ISP_CMOS_SENSOR_IMAGE_MODE_S mode{c.w, c.h, 30.0f};
    EXPECT_EQ(cmos_set_image_mode(&mode), c.rc) << c.w << "x" << c.h;
    // After a refusal the mode is expected to read 2.
    EXPECT_EQ(TorvSensorGetState().imageMode, c.rc == 0 ? c.mode : 2) << c.w << "x" << c.h;
  }
  sensor_global_init();
  testing::internal::CaptureStdout();
  InitMode0();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("linear mode\n"), std::string::npos);
  EXPECT_NE(out.find("IMX226 12M_10CH_12BIT_35FPS init succuss!\n"), std::string::npos) << out;
  EXPECT_EQ(TorvSensorGetState().fullLinesStd, 3120u);
  // The same size again after the sensor is initialised changes nothing.
  ISP_CMOS_SENSOR_IMAGE_MODE_S again{3264, 2448, 30.0f};
  EXPECT_EQ(cmos_set_image_mode(&again), -1);
  // sensor_init drives the master sync generator with mode 0's periods.
  EXPECT_EQ(Reg(kTorvSyncControlAddr), 0xC0030000u);
  // The frame period is counted in clocks: 3120 lines of 660 clocks make 2059200. The next
  // register holds the 660 of a single line.
  EXPECT_EQ(Reg(kTorvSyncPeriodAddr[0]), 2059200u);
  EXPECT_EQ(Reg(kTorvSyncPeriodAddr[1]), 660u);
  EXPECT_EQ(Reg(kTorvSyncPeriodAddr[2]), 3u);
  EXPECT_EQ(Reg(kTorvSyncPeriodAddr[3]), 3u);
}

TEST_F(SensorAdapterTest, FrameRates) {
  InitMode0();
  AE_SENSOR_DEFAULT_S ae{};
  ASSERT_EQ(cmos_get_ae_default(&ae), 0);
  EXPECT_EQ(ae.u32FullLinesStd, 3120u);
  // The longest exposure stays 8 lines short of the frame: 3120 - 8 = 3112. The same margin
  // returns below for 3640 lines and for the capped frame.
  EXPECT_EQ(ae.u32MaxIntTime, 3112u);
  EXPECT_EQ(ae.u32LinesPer500ms, 3120u * 15);
  EXPECT_FLOAT_EQ(ae.f32Offset, 0.305f);
  // A refused rate must touch neither the sync generator nor any field of the struct, so the whole
  // struct is compared with this copy.
  const AE_SENSOR_DEFAULT_S before = ae;
  testing::internal::CaptureStdout();
  cmos_fps_set(36.0f, &ae);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Not support Fps: 36.000000\n"), std::string::npos);
  EXPECT_EQ(Reg(kTorvSyncPeriodAddr[0]), 2059200u);
  EXPECT_EQ(std::memcmp(&ae, &before, sizeof ae), 0);

  cmos_fps_set(30.0f, &ae);
  // A lower rate lengthens the frame and leaves the line alone: 3120 * 35 / 30 = 3640 lines, times
  // 660 clocks = 2402400.
  EXPECT_EQ(Reg(kTorvSyncPeriodAddr[0]), 2402400u);
  EXPECT_EQ(ae.u32FullLinesStd, 3640u);
  EXPECT_EQ(ae.u32MaxIntTime, 3632u);
  EXPECT_EQ(ae.u32LinesPer500ms, 3640u * 30 / 2);
  EXPECT_FLOAT_EQ(ae.f32Fps, 30.0f);
  // Returning to 35 gives exactly 3120 lines again, so the stretched 3640 of the previous call
  // does not carry over.
  cmos_fps_set(35.0f, &ae);
  EXPECT_EQ(Reg(kTorvSyncPeriodAddr[0]), 2059200u);
  EXPECT_EQ(ae.u32FullLinesStd, 3120u);

  cmos_slow_framerate_set(0x50000, &ae);  // capped at 0x3FFFF lines
  EXPECT_EQ(Reg(kTorvSyncPeriodAddr[0]), 0x3FFFFu * 660);
  EXPECT_EQ(ae.u32MaxIntTime, 0x3FFFFu - 8);
}

TEST_F(SensorAdapterTest, GainTables) {
  struct Case {
    HI_U32 in, out, code;
  };
  // A gain is rounded down to the nearest table entry: 21844 falls to 18725, while 21845 is an
  // entry itself. Inputs below 1024 rise to 1024 and those above 21845 stop there. The rows fit
  // 1024 * 2048 / (2048 - code), rounded: code 1936 gives 2097152 / 112 = 18725.
  const Case again[] = {{1030, 1024, 0},      {1000, 1024, 0},     {1032, 1032, 16},      {2048, 2048, 1024},
                        {16384, 16384, 1920}, {18724, 16384, 1920}, {21844, 18725, 1936}, {21845, 21845, 1952},
                        {90000, 21845, 1952}};
  for (const Case& c : again) {
    // The gain is both input and output. Starting the code at 99 shows that an expected 0 was
    // really written.
    HI_U32 lin = c.in, db = 99;
    cmos_again_calc_table(&lin, &db);
    EXPECT_EQ(lin, c.out) << c.in;
    EXPECT_EQ(db, c.code) << c.in;
  }
  // Digital gain has only the steps 1, 2, 4 and 8 times 1024, and the code is the power of two:
  // 8192 / 1024 = 8 gives 3.
  const Case dgain[] = {{1000, 1024, 0}, {2047, 1024, 0}, {2048, 2048, 1}, {4095, 2048, 1},
                        {4096, 4096, 2}, {8191, 4096, 2}, {8192, 8192, 3}, {50000, 8192, 3}};
  for (const Case& c : dgain) {
    HI_U32 lin = c.in, db = 99;
    cmos_dgain_calc_table(&lin, &db);
    EXPECT_EQ(lin, c.out) << c.in;
    EXPECT_EQ(db, c.code) << c.in;
  }
  HI_U32 v = 0;
  testing::internal::CaptureStdout();
  cmos_again_calc_table(nullptr, &v);
  cmos_dgain_calc_table(&v, nullptr);
  EXPECT_EQ(cmos_get_ae_default(nullptr), -1);
  EXPECT_EQ(cmos_get_awb_default(nullptr), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  // This text has two spaces before "value" and the next has one, so the two searches cannot match
  // the same message.
  EXPECT_NE(out.find("null pointer when get ae sensor gain info  value!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("null pointer when get ae sensor gain info value!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("null pointer when get ae default value!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("null pointer when get awb default value!\n"), std::string::npos) << out;
}

TEST_F(SensorAdapterTest, RegisterListFlagsAllFirstThenOnlyChanges) {
  InitMode0();
  // Returns the flagged addresses in list order. The astRegs indexes used below follow the full
  // list: 0 and 1 are registers 11 and 12 (shutter), 2 and 3 are 9 and 10 (gain), 10 is register
  // 17.
  auto flagged = [](const ISP_SNS_REGS_INFO_S& r) {
    std::vector<HI_U32> regs;
    for (HI_U32 i = 0; i < r.u32RegNum; ++i)
      if (r.astRegs[i].bUpdate) regs.push_back(r.astRegs[i].u32RegAddr);
    return regs;
  };
  ISP_SNS_REGS_INFO_S r{};
  ASSERT_EQ(cmos_get_sns_regs_info(&r), 0u);
  EXPECT_EQ(r.enSnsType, ISP_SNS_SSP_TYPE);
  EXPECT_EQ(r.u8Cfg2ValidDelayMax, 2);
  EXPECT_EQ(flagged(r), (std::vector<HI_U32>{11, 12, 9, 10, 850, 851, 854, 855, 13, 14, 17}));
  ASSERT_EQ(cmos_get_sns_regs_info(&r), 0u);
  EXPECT_TRUE(flagged(r).empty());
  cmos_inttime_update(3000);  // shutter 3120 - 3000 = 120: low byte only changes
  ASSERT_EQ(cmos_get_sns_regs_info(&r), 0u);
  EXPECT_EQ(flagged(r), (std::vector<HI_U32>{11}));
  EXPECT_EQ(r.astRegs[0].u32Data, 120u);
  cmos_inttime_update(1);  // capped at full lines - 4 = 3116 = 0x0C2C
  cmos_gains_update(0x123, 6);
  ASSERT_EQ(cmos_get_sns_regs_info(&r), 0u);
  // Registers 851, 855, 13 and 14 keep their values and stay unflagged. The gain code 0x123 is
  // split into low byte 0x23 and high byte 0x01.
  EXPECT_EQ(flagged(r), (std::vector<HI_U32>{11, 12, 9, 10, 850, 854, 17}));
  EXPECT_EQ(r.astRegs[0].u32Data, 0x2Cu);
  EXPECT_EQ(r.astRegs[1].u32Data, 0x0Cu);
  EXPECT_EQ(r.astRegs[2].u32Data, 0x23u);
  EXPECT_EQ(r.astRegs[3].u32Data, 0x01u);
  EXPECT_EQ(r.astRegs[4].u32Data, 60u);
  EXPECT_EQ(r.astRegs[6].u32Data, 59u);
  EXPECT_EQ(r.astRegs[10].u32Data, 2u);
  cmos_inttime_update(3118);  // at least 8 lines of shutter
  ASSERT_EQ(cmos_get_sns_regs_info(&r), 0u);
  EXPECT_EQ(r.astRegs[0].u32Data, 8u);
  // A new image mode forgets the list: everything is flagged again.
  ISP_CMOS_SENSOR_IMAGE_MODE_S mode{1920, 1080, 30.0f};
  EXPECT_EQ(cmos_set_image_mode(&mode), 0);
  ASSERT_EQ(cmos_get_sns_regs_info(&r), 0u);
  EXPECT_EQ(flagged(r).size(), 11u);
}

TEST_F(SensorAdapterTest, WhiteBalanceDefaultsAndRegistration) {
  AWB_SENSOR_DEFAULT_S awb{};
  ASSERT_EQ(cmos_get_awb_default(&awb), 0);
  EXPECT_EQ(awb.u16WbRefTemp, 4900);
  EXPECT_EQ(awb.au16GainOffset[0], 523);
  EXPECT_EQ(awb.au16GainOffset[3], 488);
  EXPECT_EQ(awb.as32WbPara[3], 173554);
  EXPECT_EQ(awb.as32WbPara[5], -123373);
  EXPECT_EQ(awb.stCcm.u16HighColorTemp, 4850);
  // Bit 15 marks a negative coefficient, with the magnitude below it. Each row of three adds up to
  // 256, the first as 479 - 201 - 22, so grey stays grey.
  const HI_U16 row[9] = {479, 0x8000 | 201, 0x8000 | 22, 0x8000 | 66, 398, 0x8000 | 76, 20, 0x8000 | 192, 428};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(awb.stCcm.au16HighCCM[i], row[i]) << i;
  EXPECT_EQ(awb.stCcm.u16MidColorTemp, 3850);
  EXPECT_EQ(awb.stCcm.u16LowColorTemp, 2600);

  EXPECT_EQ(sensor_register_callback(), 0);
  soc::FailCall("HI_MPI_AE_SensorRegCallBack", 2, 0x77);
  testing::internal::CaptureStdout();
  // The error code of the failed AE registration comes back unchanged.
  EXPECT_EQ(sensor_register_callback(), 0x77);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("sensor register callback function to ae lib failed!"),
            std::string::npos);
}

// The ISP asks the sensor as a driver expects when it starts and every frame.
TEST_F(SensorAdapterTest, TheIspDrivesTheCallbacks) {
  VB_CONF_S vb{};
  vb.u32MaxPoolCnt = 1;
  MPP_SYS_CONF_S sys{64};
  ASSERT_EQ(HI_MPI_VB_SetConf(&vb), 0);
  ASSERT_EQ(HI_MPI_VB_Init(), 0);
  ASSERT_EQ(HI_MPI_SYS_SetConf(&sys), 0);
  ASSERT_EQ(HI_MPI_SYS_Init(), 0);
  ASSERT_EQ(sensor_register_callback(), 0);
  ALG_LIB_S ae{0, "hisi_ae_lib"}, awb{0, "hisi_awb_lib"};
  ASSERT_EQ(HI_MPI_AE_Register(0, &ae), 0);
  ASSERT_EQ(HI_MPI_AWB_Register(0, &awb), 0);
  ASSERT_EQ(HI_MPI_ISP_MemInit(0), 0);
  ISP_WDR_MODE_S wdr{WDR_MODE_NONE};
  ASSERT_EQ(HI_MPI_ISP_SetWDRMode(0, &wdr), 0);
  ISP_PUB_ATTR_S pub{{0, 0, 3264, 2448}, 30.0f, BAYER_BGGR};
  ASSERT_EQ(HI_MPI_ISP_SetPubAttr(0, &pub), 0);
  ASSERT_EQ(HI_MPI_ISP_Init(0), 0);
  // The order matters as much as the values: the AE defaults still report 3120 lines, and only the
  // later cmos_fps_set stretches the frame to 3640 for 30 fps.
  EXPECT_EQ(soc::CallbackLog(),
            (std::vector<std::string>{"sensor_global_init", "cmos_set_image_mode 3264 2448 30 = 0",
                                      "cmos_set_wdr_mode 0", "sensor_init", "cmos_get_isp_default",
                                      "cmos_get_isp_black_level 0 0 0 0", "cmos_get_ae_default 3120 3112 = 0",
                                      "cmos_fps_set 30 3640 3632", "cmos_get_awb_default 4900 = 0",
                                      "cmos_get_sns_regs_info 11"}));
  EXPECT_EQ(TorvSensorGetState().imageMode, 0);
  EXPECT_EQ(Reg(kTorvSyncPeriodAddr[0]), 2402400u);
  // HI_MPI_ISP_Run keeps its thread until HI_MPI_ISP_Exit, so the exit must come before the join.
  // The checks in between are EXPECTs, since an ASSERT would return and destroy a joinable thread,
  // which ends the process.
  std::thread isp([] { HI_MPI_ISP_Run(0); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (soc::IspFrames() < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(soc::IspFrames(), 3);
  EXPECT_EQ(HI_MPI_ISP_Exit(0), 0);
  isp.join();
  // Every frame: integration time (full lines - 8: shutter 8) and unit gains.
  ISP_SNS_REGS_INFO_S r{};
  cmos_get_sns_regs_info(&r);
  EXPECT_EQ(r.astRegs[0].u32Data, 8u);
  // Index 2 is the low byte of the analog gain code, and code 0 stands for a gain of 1024, that is
  // 1x.
  EXPECT_EQ(r.astRegs[2].u32Data, 0u);
}

}  // namespace
