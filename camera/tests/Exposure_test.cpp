// Exposure arithmetic, ISP settings by gain and the recorder's load order.
#include <gtest/gtest.h>

#include <set>

#include "camera/TorvExposure.h"
#include "camera/TorvIspParas.h"
#include "camera/TorvLoadOrder.h"

namespace {

TEST(ExposureTest, BracketsOfEveryCaptureModeAndSlot) {
  // Base exposure E = 3,200: E/32 = 100, E/8 = 400, E/4 = 800, E/2 = 1,600,
  // 2E = 6,400, 4E = 12,800. Modes 0 and 1 repeat 4E in slots 3 to 5.
  const int64_t threeBrackets[6] = {800, 3200, 12800, 12800, 12800, 12800};
  const int64_t modes2And3[6] = {400, 800, 1600, 3200, 6400, 12800};
  const int64_t modes4To7[6] = {100, 400, 1600, 3200, 6400, 12800};
  const struct {
    int brackets;
    const int64_t* values;
  } byMode[8] = {{3, threeBrackets}, {3, threeBrackets}, {6, modes2And3}, {6, modes2And3},
                 {6, modes4To7},     {6, modes4To7},     {6, modes4To7},  {6, modes4To7}};
  for (int mode = 0; mode < 8; ++mode) {
    EXPECT_EQ(TorvBracketCount(mode), byMode[mode].brackets) << "mode " << mode;
    for (int slot = 0; slot < 6; ++slot)
      EXPECT_EQ(TorvBracketValue(mode, slot, 3200), byMode[mode].values[slot]) << "mode " << mode << " slot " << slot;
  }
}

TEST(ExposureTest, ManualExposureRoundsToFlickerQuantaAndCaps) {
  struct Case {
    int mode, antiFlicker;
    int64_t us, rounded;
  };
  const Case cases[] = {
      {1, 2, 30000, 33333},        // 60 Hz, mode up to 3 from 24,000 us: 33,333
      {1, 1, 30000, 40000},        // 50 Hz from 28,000 us: 40,000
      {1, 0, 30000, 30000},        // anti-flicker off
      {1, 2, 4999, 4999},          // below 5,000 us
      {3, 2, 13000, 16667},        // mode 3 from 12,000 us at 60 Hz
      {5, 2, 9000000, 8866711},    // 9,066,678 capped at 60 Hz
      {5, 1, 9000000, 8800000},    // capped at 50 Hz
      {5, 2, 200000, 266667},      // mode 5 from 192,000 us
      {7, 2, 200000, 200001},      // mode 7: the 66,667 quantum
  };
  for (const Case& k : cases)
    EXPECT_EQ(TorvRoundManualExposure(k.mode, k.antiFlicker, k.us), k.rounded) << k.mode << " " << k.us;
}

TEST(ExposureTest, LongManualExposureLimitsTheShutterAndWidensTheLine) {
  const TorvManualPlan p = TorvPlanManual(5, 2, 9000000, 100);
  EXPECT_EQ(p.exposureUs, 8866711);
  EXPECT_EQ(p.shutterValue, 130048);
  EXPECT_EQ(p.columnSize, 65453);  // 8,866,711 x 960 overflows 32 bits
  EXPECT_EQ(p.exposure, 130048 * 16);
  const TorvManualPlan shortOne = TorvPlanManual(1, 0, 10000, 400);
  EXPECT_EQ(shortOne.columnSize, 1944);
  EXPECT_EQ(shortOne.shutterValue, 10000 * 960 / 1944);
  EXPECT_EQ(shortOne.gainA * shortOne.gainB, 64);  // ISO 400: 2 x 32 halved to 4 x 16
}

TEST(ExposureTest, MeteredExposureAndItsFlickerPeriods) {
  EXPECT_EQ(TorvMeteredExposure(0, 6000, 1.0, 28), 6000);
  EXPECT_EQ(TorvMeteredExposure(0, 6000, 1.0, 0), 168000);  // an average of 0 counts as 1
  EXPECT_EQ(TorvMeteredExposure(0, 10, 1.0, 28), 128);      // mode 0 minimum
  EXPECT_EQ(TorvMeteredExposure(4, 10, 1.0, 28), 1024);
  EXPECT_EQ(TorvMeteredExposure(0, 0xFFFFFF, 1.0, 1), 575360);
  struct Case {
    int antiFlicker;
    int64_t e, quantised;
  };
  const Case cases[] = {{2, 3000, 4112}, {2, 2471, 2471}, {2, 8000, 7967},  {2, 10000, 9766},
                        {2, 600000, 493440}, {1, 3000, 4944}, {1, 10000, 9888}, {0, 3000, 3000}};
  for (const Case& k : cases) EXPECT_EQ(TorvQuantizeExposure(k.antiFlicker, k.e), k.quantised) << k.e;
}

TEST(ExposureTest, SlotsSplitBracketsIntoShutterAndGain) {
  struct Case {
    int antiFlicker, isoMode;
    int64_t e, ei;
    int64_t lines;
    int gain;
  };
  const Case cases[] = {
      {2, 0, 4112, 4112, 257, 16},    // 60 Hz: the middle bracket at 1x and 257 lines
      {2, 0, 4112, 1028, 64, 16},     // short bracket below the period: E / 16
      {0, 0, 6000, 6000, 375, 16},
      {0, 0, 6000, 24000, 1200, 20},  // hand-held above 16,383: 1,152 lines, then gain 20
      {0, 1, 6000, 600000, 31578, 19},  // tripod beyond 493,311: 30,832 lines, then gain 19
  };
  for (const Case& k : cases) {
    const TorvSlot s = TorvAutoSlot(k.antiFlicker, k.isoMode, k.e, k.ei);
    EXPECT_EQ(s.ShutterLines(), k.lines) << k.ei;
    EXPECT_EQ(s.Gain(), k.gain) << k.ei;
  }
  uint8_t bytes[8];
  TorvSlot slot;
  slot.shutterValue = 0x012345;
  slot.gainA = 2;
  slot.gainB = 19;
  TorvSlotBytes(slot, true, bytes);
  const uint8_t expected[8] = {0x01, 0x23, 0x45, 0x12, 0x3A, 1, 0x80 + 3 * 8, 0xFF};  // 4,660 + 6 lines
  for (int i = 0; i < 8; ++i) EXPECT_EQ(bytes[i], expected[i]) << i;
}

TEST(ExposureTest, IspSettingsFollowTheGain) {
  TorvIspParas p;
  TorvCalcIspParas(&p, 16);
  EXPECT_EQ(p.nrThreshold, 128);
  EXPECT_EQ(p.bayer.u8SharpenD, 72);
  EXPECT_EQ(p.yuv.u8DetailCtrl, 140);
  EXPECT_EQ(p.yuv.au8LumaWgt[0], 160);
  TorvCalcIspParas(&p, 24);  // 1.5x: 58.5 % of the way to 2x
  EXPECT_EQ(p.nrThreshold, 133);
  EXPECT_EQ(p.yuv.u8TextureThd, 37);
  EXPECT_EQ(p.bayer.u8SharpenD, 72);
  TorvCalcIspParas(&p, 16 * 128);
  EXPECT_EQ(p.nrThreshold, 255);
  EXPECT_EQ(p.bayer.u8SharpenD, 0);
  EXPECT_EQ(p.yuv.au8LumaWgt[3], 255);
  EXPECT_EQ(p.yuv.au8LumaThd[2], 65);
}

TEST(LoadOrderTest, BurstsCoverEveryCameraAndExposureOnce) {
  for (int h : {3, 6}) {
    const TorvLoadOrder& o = TorvGetLoadOrder(h);
    EXPECT_EQ(o.cntA, 11 * h);
    EXPECT_EQ(o.cntB, 21 * h);
    EXPECT_EQ(o.cntD, 31 * h);
    EXPECT_EQ(o.maxSubIdx, 42 + h - 1);
    std::set<int> placed;
    int discarded = 0;
    for (int load = 0; load < o.cntD; ++load) {
      if (o.idxMap[load] < 0) {
        ++discarded;
        continue;
      }
      EXPECT_TRUE(placed.insert(o.idxMap[load]).second) << load;
      // The sub-image names the camera's position and the exposure.
      int layer = 0, position = 0;
      TorvCameraPosition(o.idxMap[load] / h, &layer, &position);
      EXPECT_EQ(o.LayerOf(load), layer);
      EXPECT_EQ(o.subIdx[load], position * 6 + o.idxMap[load] % h);
    }
    EXPECT_EQ(placed.size(), 25u * h);
    EXPECT_EQ(discarded, 6 * h);
  }
  const TorvLoadOrder& three = TorvGetLoadOrder(3);
  EXPECT_EQ(three.subIdx[33], 0);   // layer 1 starts at position 0, exposure 0
  EXPECT_EQ(three.idxMap[41], 24 * 3);  // layer 1's position 7 is camera 24
  EXPECT_TRUE(three.BurstStart(11));
  EXPECT_TRUE(three.BurstStart(33));
  EXPECT_FALSE(three.BurstStart(0));
  EXPECT_EQ(three.ExposureOf(53), 2);
}

}  // namespace
