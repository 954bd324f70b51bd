// The ISP's virtual sensor (see sensor_adapter.h).
#include "camera/sensor_adapter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "camera/fpga_ctrl.h"
#include "platform/TorvSys.h"

namespace {

// Plays the part of the image sensor for the ISP and its AE and AWB libraries, which call in
// through the function tables that sensor_register_callback hands them. One Adapter record,
// reached through A(), holds the state shared by these callbacks, without a lock. Exposure and
// gain updates only fill register slots, which cmos_get_sns_regs_info later passes out with change
// flags; frame timing goes straight to the FPGA's sync registers. Image mode and WDR mode should
// be chosen before sensor_init, which loads the periods of the current mode.
struct ImageModeRow {
  HI_U32 clock, linePeriod, framePeriod, lines, maxFps;
  const char* name;
};
// The row number is the image mode. In modes 0, 2 and 3 the frame period is linePeriod * lines, as
// in 660 * 3120 = 2059200 for mode 0; at 72 MHz that is about 34.97 frames per second. The other
// modes do not follow this product.
constexpr ImageModeRow kModes[6] = {
    {72000000, 660, 2059200, 3120, 35, "12M_10CH_12BIT_35FPS"},
    {72000000, 585, 3997696, 3080, 40, "12M_10CH_10BIT_40FPS"},
    {72000000, 1092, 2402400, 2200, 30, "4K2K_8CH_12BIT_30FPS"},
    {72000000, 2184, 4804800, 2200, 15, "4K2K_4CH_12BIT_15FPS"},
    {72000000, 546, 3997696, 2200, 60, "4K2K_10CH_10BIT_59FPS"},
    {72000000, 528, 3997696, 2275, 60, "2K_4CH_10BIT_60FPS"},
};

// The last index is 122, which gives a gain of 21845 and a code of 122 * 16 = 1952, the same pair
// that cmos_again_calc_table uses as its upper limit.
constexpr int kAgainEntries = 123;
constexpr HI_U32 kDgainTable[4] = {1024, 2048, 4096, 8192};
// By the 72072000 / fps rule of cmos_fps_set this is 5 frames per second.
constexpr HI_U32 kPixelDetectPeriod = 14414400;
// Register list: shutter low and high, analogue gain low and high, the two
// timing values (with their neighbours), frame length low and high, digital gain.
constexpr int kRegCount = 11;
// The order must match the enum below, whose names index both this list and astRegs.
constexpr HI_U32 kRegAddr[kRegCount] = {11, 12, 9, 10, 850, 851, 854, 855, 13, 14, 17};
enum { kShutterLow, kShutterHigh, kGainLow, kGainHigh, kTimingA, kTimingA2, kTimingB, kTimingB2, kLinesLow, kLinesHigh,
       kDgain };

struct Adapter {
  HI_U8 imageMode = 2;
  WDR_MODE_E wdr = WDR_MODE_NONE;
  bool initialised = false;
  bool regsInitialised = false;
  // fullLinesStd is the frame length at the rate last set; fullLines may be longer while AE slows
  // the frame rate, and is the one the shutter is worked out from.
  HI_U32 fullLinesStd = 2200, fullLines = 2200;
  ISP_SNS_REGS_INFO_S regs{};
  ISP_SNS_REGS_INFO_S lastRegs{};
  // Keeps the last values meant for the FPGA, so that a function can change one of them and write
  // the whole set again.
  TorvMasterSync sync{};
};

Adapter& A() {
  static Adapter adapter;
  return adapter;
}

// Gain for code 16 * i, with 1024 standing for 1x: i = 0 gives 1024 and i = 64 gives 2048. i must
// stay below 128, where the divisor reaches zero.
HI_U32 AgainEntry(int i) {
  return static_cast<HI_U32>(std::lround(1024.0 * 2048.0 / (2048.0 - 16.0 * i)));
}

HI_U32 MaxFps(int mode) {
  // Repeats the maxFps column of kModes, so a change to one has to be made in the other.
  static constexpr HI_U32 kMax[6] = {35, 40, 30, 15, 60, 60};
  return kMax[mode];
}

void WriteSync() { IMX226_MasterHvSyncWrite(&A().sync); }

}  // namespace

int IMX226_MasterHvSyncWrite(const TorvMasterSync* sync) {
  const HI_U32 values[5] = {sync->control, sync->framePeriod, sync->linePeriod, sync->framePulse, sync->linePulse};
  const HI_U32 addr[5] = {kTorvSyncControlAddr, kTorvSyncPeriodAddr[0], kTorvSyncPeriodAddr[1],
                          kTorvSyncPeriodAddr[2], kTorvSyncPeriodAddr[3]};
  for (int i = 0; i < 5; ++i) {
    // Each register is mapped just for its own write. A failed mapping ends the loop with -1,
    // while registers earlier in the list already hold their new values.
    void* p = HI_MPI_SYS_Mmap(addr[i], 4);
    if (!p) return -1;
    torvsys::RegWrite(static_cast<volatile uint32_t*>(p), values[i]);
    HI_MPI_SYS_Munmap(p, 4);
  }
  return 0;
}

int sensor_set_inifile_path() { return 0; }
// Register writes are accepted and dropped, so callers see success without any bus traffic.
int sensor_write_register(int /*addr*/, int /*data*/) { return 0; }
int sensor_read_register(int /*addr*/) { return 0; }
int sensor_spi_init() { return 0; }
int sensor_spi_exit() { return 0; }

// Puts everything back to the starting values except sync, which keeps what was last sent to the
// FPGA.
void sensor_global_init() {
  Adapter& a = A();
  a.wdr = WDR_MODE_NONE;
  a.initialised = false;
  a.regsInitialised = false;
  a.fullLinesStd = a.fullLines = 2200;
  a.imageMode = 2;
  a.regs = ISP_SNS_REGS_INFO_S();
  a.lastRegs = ISP_SNS_REGS_INFO_S();
}

void sensor_init() {
  Adapter& a = A();
  const ImageModeRow& row = kModes[a.imageMode];
  // Clears the top two control bits and leaves the rest, so they are off during the start-up
  // pauses; the full control value further down sets them again.
  a.sync.control &= ~0xC0000000u;
  WriteSync();
  // The sensor's start-up sequence goes to the bus stub; only its pauses remain.
  TorvSleepMs(1);
  // The four pauses add up to 219 ms, for which the calling thread is blocked.
  TorvSleepMs(16);
  TorvSleepMs(2);
  TorvSleepMs(200);
  a.sync.control = 0xC0030000u;
  // Loads the mode's own period, so a rate set earlier through cmos_fps_set no longer holds after
  // this call.
  a.sync.framePeriod = row.framePeriod;
  a.sync.linePeriod = row.linePeriod;
  a.sync.framePulse = 3;
  a.sync.linePulse = 3;
  WriteSync();
  std::printf("IMX226 %s init succuss!\n", row.name);
  a.initialised = true;
}

void sensor_exit() {}

HI_S32 cmos_set_image_mode(ISP_CMOS_SENSOR_IMAGE_MODE_S* mode) {
  Adapter& a = A();
  // Makes the next cmos_get_sns_regs_info hand out the full register set. This happens even when
  // the request below is refused.
  a.regsInitialised = false;
  if (!mode) {
    std::printf("null pointer when set image mode!\n");
    return -1;
  }
  HI_U8 next;
  // Only the size decides, not the frame rate. The camera's 3264 x 2448 is too high for this test
  // and falls to mode 0 below, while 1920 x 1080 gets mode 2.
  if (mode->u16Height <= 2160 && mode->u16Width < 4197) {
    next = 2;
  } else if (mode->u16Height <= 3000 && mode->u16Width <= 4000) {
    next = 0;
  } else {
    std::printf("Not support! Width:%d, Height:%d, Fps:%f\n", mode->u16Width, mode->u16Height,
                static_cast<double>(mode->f32Fps));
    return -1;
  }
  // Returning 0 asks for the sensor to be set up; -1 means there is nothing to switch, and is also
  // the answer for an unsupported size.
  if (!a.initialised || next != a.imageMode) {
    a.imageMode = next;
    return 0;
  }
  return -1;
}

void cmos_set_wdr_mode(HI_U8 mode) {
  Adapter& a = A();
  if (mode != WDR_MODE_NONE) {
    std::printf("NOT support this mode!\n");
    return;
  }
  std::printf("linear mode\n");
  a.wdr = WDR_MODE_NONE;
  // Depends on the image mode, so that has to be chosen first.
  a.fullLinesStd = a.imageMode == 0 ? 3120 : 2200;
  a.fullLines = a.fullLinesStd;
}

void cmos_fps_set(HI_FLOAT fps, AE_SENSOR_DEFAULT_S* def) {
  Adapter& a = A();
  const int m = a.imageMode;
  // Written as a negated comparison so that a NaN is refused too. A refused rate leaves the timing
  // and *def unchanged.
  if (!(fps >= 0.5f) || fps > static_cast<HI_FLOAT>(MaxFps(m))) {
    std::printf("Not support Fps: %f\n", static_cast<double>(fps));
    return;
  }
  const double f = fps;
  double period, lines;
  switch (m) {
    // At 30 frames per second this gives a period of 2402400 and 3640 lines, which agree, since
    // 3640 * 660 = 2402400.
    case 0: period = 72072000 / f; lines = 109200 / f; break;
    case 1: period = 159907840 / f; lines = 123200 / f; break;
    case 2: period = 72072000 / f; lines = 66000 / f; break;
    case 3: period = 72072000 / f; lines = 15552 / f; break;
    default:
      period = kModes[m].framePeriod * 60.0 / f;
      lines = kModes[m].lines * 60.0 / f;
      break;
  }
  a.sync.framePeriod = static_cast<HI_U32>(period);
  WriteSync();
  a.fullLinesStd = std::min(static_cast<HI_U32>(lines), 0xFFFFFu);
  // Setting a rate also ends any longer frame that cmos_slow_framerate_set had asked for.
  a.fullLines = a.fullLinesStd;
  if (!def) return;
  def->f32Fps = fps;
  def->u32FullLinesStd = a.fullLinesStd;
  def->u32FullLines = a.fullLinesStd;
  def->u32MaxIntTime = a.fullLinesStd - 8;
  // Lines per second, halved: 3640 * 30 / 2 = 54600.
  def->u32LinesPer500ms = static_cast<HI_U32>(a.fullLinesStd * f / 2);
}

void cmos_slow_framerate_set(HI_U32 fullLines, AE_SENSOR_DEFAULT_S* def) {
  Adapter& a = A();
  // The cap also keeps the product below within 32 bits, even with the longest line period of
  // 2184. In mode 0, 6240 lines give 6240 * 660 = 4118400, twice the period of the full rate.
  const HI_U32 lines = std::min(fullLines, 0x3FFFFu);
  a.fullLines = lines;
  a.sync.framePeriod = lines * kModes[a.imageMode].linePeriod;
  WriteSync();
  if (def) def->u32MaxIntTime = lines - 8;
}

void cmos_inttime_update(HI_U32 intTime) {
  Adapter& a = A();
  // The register counts the lines before exposure starts, so a longer integration time means a
  // smaller value: 3640 - 1000 = 2640, stored as 0x50 and 0x0A. Signed arithmetic lets a time
  // longer than the frame go negative and be raised to the minimum below.
  long shutter = static_cast<long>(a.fullLines) - static_cast<long>(intTime);
  shutter = std::min(shutter, 0xFFFFL);
  shutter = std::max(shutter, a.imageMode == 5 ? 10L : 8L);
  shutter = std::min(shutter, static_cast<long>(a.fullLines) - 4);
  a.regs.astRegs[kShutterLow].u32Data = static_cast<HI_U32>(shutter) & 0xFF;
  a.regs.astRegs[kShutterHigh].u32Data = (static_cast<HI_U32>(shutter) >> 8) & 0xFF;
}

// Both arguments are register codes as returned by the two calc_table functions, not linear gains.
// They stay in the slots until cmos_get_sns_regs_info fetches them.
void cmos_gains_update(HI_U32 again, HI_U32 dgain) {
  Adapter& a = A();
  a.regs.astRegs[kGainLow].u32Data = again & 0xFF;
  a.regs.astRegs[kGainHigh].u32Data = (again >> 8) & 0xFF;
  a.regs.astRegs[kDgain].u32Data = dgain & 0x3;
  HI_U32 t1 = 60, t2 = 59;
  const int m = a.imageMode;
  if (m == 1 || m == 4 || m == 5) {
    static constexpr struct {
      HI_U32 below, a, b;
    } kSteps[] = {{327, 30, 29}, {1025, 32, 31}, {1325, 37, 36}, {1687, 39, 38}, {1868, 43, 42}, {1958, 47, 46}};
    t1 = t2 = 0;
    // The first row whose limit lies above the gain wins: 1100 gives 37 and 36. The highest code
    // of cmos_again_calc_table, 1952, is still below the last limit, so the zeros remain only for
    // codes from 1958 up.
    for (const auto& s : kSteps) {
      if (again < s.below) {
        t1 = s.a;
        t2 = s.b;
        break;
      }
    }
  }
  a.regs.astRegs[kTimingA].u32Data = t1;
  a.regs.astRegs[kTimingB].u32Data = t2;
}

void cmos_again_calc_table(HI_U32* againLinear, HI_U32* againDb) {
  if (!againLinear || !againDb) {
    std::printf("null pointer when get ae sensor gain info  value!\n");
    return;
  }
  if (*againLinear > 21844) {
    *againLinear = 21845;
    *againDb = 1952;
    return;
  }
  // Finds the largest table gain not above the request, so the result never exceeds it except
  // below 1024, which becomes 1024. A request of 1500 stops at i = 40 and returns 1489 with code
  // 640.
  int i = 0;
  while (i + 1 < kAgainEntries && AgainEntry(i + 1) <= *againLinear) ++i;
  *againLinear = AgainEntry(i);
  *againDb = static_cast<HI_U32>(i * 16);
}

void cmos_dgain_calc_table(HI_U32* dgainLinear, HI_U32* dgainDb) {
  if (!dgainLinear || !dgainDb) {
    std::printf("null pointer when get ae sensor gain info value!\n");
    return;
  }
  HI_U32 index;
  // Rounds down to a power of two: 3000 becomes 2048 with index 1. Requests below 1024 are raised
  // to 1024.
  if (*dgainLinear > 8191)
    index = 3;
  else if (*dgainLinear < 2048)
    index = 0;
  else if (*dgainLinear < 4096)
    index = 1;
  else
    index = 2;
  *dgainLinear = kDgainTable[index];
  *dgainDb = index;
}

HI_U32 cmos_get_sns_regs_info(ISP_SNS_REGS_INFO_S* out) {
  if (!out) {
    std::printf("null pointer when get sns reg info!\n");
    return static_cast<HI_U32>(-1);
  }
  Adapter& a = A();
  // After a reset the addresses are filled in and every slot is flagged for writing; later calls
  // flag only the slots whose data changed.
  if (!a.regsInitialised) {
    a.regs.enSnsType = ISP_SNS_SSP_TYPE;
    a.regs.u8Cfg2ValidDelayMax = 2;
    a.regs.u32RegNum = kRegCount;
    for (int i = 0; i < kRegCount; ++i) {
      a.regs.astRegs[i].u32RegAddr = kRegAddr[i];
      a.regs.astRegs[i].u8DelayFrmNum = 0;
      a.regs.astRegs[i].bUpdate = HI_TRUE;
    }
    a.regsInitialised = true;
  } else {
    for (int i = 0; i < kRegCount; ++i)
      a.regs.astRegs[i].bUpdate = a.regs.astRegs[i].u32Data != a.lastRegs.astRegs[i].u32Data ? HI_TRUE : HI_FALSE;
  }
  *out = a.regs;
  // Remembers what was just handed out, so that each change is flagged in one call only.
  a.lastRegs = a.regs;
  return 0;
}

HI_U32 cmos_get_isp_black_level(ISP_CMOS_BLACK_LEVEL_S* black) {
  if (!black) return static_cast<HI_U32>(-1);
  std::memset(black, 0, sizeof *black);
  return 0;
}

void cmos_set_pixel_detect(HI_BOOL enable) {
  Adapter& a = A();
  const ImageModeRow& row = kModes[a.imageMode];
  if (enable) {
    // Modes 1, 4 and 5 detect at a quarter of their frame rate.
    const int m = a.imageMode;
    a.sync.framePeriod = m == 0 || m == 2 || m == 3 ? kPixelDetectPeriod : row.framePeriod * 4;
    sensor_write_register(0x0101, 0x00);  // detection values go to the bus stub
  } else {
    // Restores the mode's full-rate period, not a rate set by cmos_fps_set before detection.
    a.sync.framePeriod = row.framePeriod;
  }
  WriteSync();
}

HI_S32 cmos_get_ae_default(AE_SENSOR_DEFAULT_S* def) {
  if (!def) {
    std::printf("null pointer when get ae default value!\n");
    return -1;
  }
  const Adapter& a = A();
  std::memset(def, 0, sizeof *def);
  def->u32FullLinesStd = a.fullLinesStd;
  def->u32FullLines = a.fullLines;
  // Half a second's lines at 30 frames per second, for example 3120 * 15 = 46800. cmos_fps_set
  // replaces it with the figure for the real rate.
  def->u32LinesPer500ms = a.fullLinesStd * 15;
  def->u32MaxIntTime = a.fullLinesStd - (a.imageMode == 5 ? 10 : 8);
  def->u32MinIntTime = 2;
  // This is 22x, slightly above the table's top of 21845, so requests near it are cut back by
  // cmos_again_calc_table.
  def->u32MaxAgain = 0x5800;
  def->u32MinAgain = 1024;
  def->u32MaxDgain = 8192;
  def->u32MinDgain = 1024;
  def->stAgainAccu = AE_ACCURACY_S{0, 1.0f};
  def->stDgainAccu = AE_ACCURACY_S{0, 1.0f};
  def->stIntTimeAccu = AE_ACCURACY_S{1, 1.0f};
  def->f32Fps = static_cast<HI_FLOAT>(MaxFps(a.imageMode));
  // Integration-time offset in lines; mode 0 is the camera's.
  def->f32Offset = a.imageMode == 0 ? 0.305f : 0.25f;
  return 0;
}

HI_S32 cmos_get_awb_default(AWB_SENSOR_DEFAULT_S* def) {
  if (!def) {
    std::printf("null pointer when get awb default value!\n");
    return -1;
  }
  std::memset(def, 0, sizeof *def);
  def->u16WbRefTemp = 4900;
  const HI_U16 offsets[4] = {523, 256, 256, 488};
  std::memcpy(def->au16GainOffset, offsets, sizeof offsets);
  const HI_S32 para[6] = {49, 103, -104, 173554, 128, -123373};
  std::memcpy(def->as32WbPara, para, sizeof para);
  def->stAgcTbl.bValid = HI_TRUE;
  const HI_U8 saturation[16] = {128, 128, 124, 120, 112, 104, 96, 88, 80, 72, 64, 56, 48, 40, 32, 24};
  std::memcpy(def->stAgcTbl.au8Saturation, saturation, sizeof saturation);
  // Sign and magnitude: bit 15 negative, 256 = 1.0; each row sums to 1.0.
  auto put = [](HI_U16* m, const int (&v)[9]) {
    // A plain cast would store two's complement instead: -201 has to become 0x80C9, not 0xFF37.
    for (int i = 0; i < 9; ++i) m[i] = static_cast<HI_U16>(v[i] < 0 ? 0x8000 | -v[i] : v[i]);
  };
  def->stCcm.u16HighColorTemp = 4850;
  put(def->stCcm.au16HighCCM, {479, -201, -22, -66, 398, -76, 20, -192, 428});
  def->stCcm.u16MidColorTemp = 3850;
  put(def->stCcm.au16MidCCM, {452, -170, -26, -86, 396, -54, 6, -216, 466});
  def->stCcm.u16LowColorTemp = 2600;
  put(def->stCcm.au16LowCCM, {420, -138, -26, -112, 380, -12, -28, -300, 584});
  return 0;
}

HI_U32 cmos_get_isp_default(ISP_CMOS_DEFAULT_S* def) {
  if (!def) {
    std::printf("null pointer when get isp default value!\n");
    return static_cast<HI_U32>(-1);
  }
  std::memset(def, 0, sizeof *def);
  // Gamma: the sRGB curve on 12 bits over 257 knees (and three spare entries).
  for (int i = 0; i < 257; ++i) {
    const double x = i / 256.0;
    // Only knee 0 falls on the straight part, as 1 / 256 is already above its limit. Knee 128
    // gives 3011 and knee 256 the full 4095.
    const double y = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
    def->au16Gamma[i] = static_cast<HI_U16>(std::lround(y * 4095));
  }
  // AGC strengths rising with gain (16 steps of 1x .. 32768x per table).
  for (int i = 0; i < 16; ++i) {
    def->au8Agc[i] = static_cast<HI_U8>(std::min(255, 16 + 14 * i));
    def->au8Noise[i] = static_cast<HI_U8>(std::min(255, 8 + 12 * i));
  }
  def->au8Demosaic[0] = 1;
  return 0;
}

HI_S32 cmos_init_sensor_exp_function(ISP_SENSOR_EXP_FUNC_S* f) {
  if (!f) return -1;
  // Clearing first leaves callbacks that are not set below as null pointers.
  std::memset(f, 0, sizeof *f);
  f->pfn_cmos_sensor_init = sensor_init;
  f->pfn_cmos_sensor_exit = sensor_exit;
  f->pfn_cmos_sensor_global_init = sensor_global_init;
  f->pfn_cmos_set_image_mode = cmos_set_image_mode;
  f->pfn_cmos_set_wdr_mode = cmos_set_wdr_mode;
  f->pfn_cmos_get_isp_default = cmos_get_isp_default;
  f->pfn_cmos_get_isp_black_level = cmos_get_isp_black_level;
  f->pfn_cmos_get_sns_reg_info = cmos_get_sns_regs_info;
  f->pfn_cmos_set_pixel_detect = cmos_set_pixel_detect;
  return 0;
}

HI_S32 cmos_init_ae_exp_function(AE_SENSOR_EXP_FUNC_S* f) {
  if (!f) return -1;
  std::memset(f, 0, sizeof *f);
  f->pfn_cmos_get_ae_default = cmos_get_ae_default;
  f->pfn_cmos_fps_set = cmos_fps_set;
  f->pfn_cmos_slow_framerate_set = cmos_slow_framerate_set;
  f->pfn_cmos_inttime_update = cmos_inttime_update;
  f->pfn_cmos_gains_update = cmos_gains_update;
  f->pfn_cmos_again_calc_table = cmos_again_calc_table;
  f->pfn_cmos_dgain_calc_table = cmos_dgain_calc_table;
  return 0;
}

HI_S32 cmos_init_awb_exp_function(AWB_SENSOR_EXP_FUNC_S* f) {
  if (!f) return -1;
  std::memset(f, 0, sizeof *f);
  f->pfn_cmos_get_awb_default = cmos_get_awb_default;
  return 0;
}

int sensor_register_callback() {
  ISP_SENSOR_REGISTER_S isp;
  cmos_init_sensor_exp_function(&isp.stSnsExp);
  HI_S32 rc = HI_MPI_ISP_SensorRegCallBack(0, kTorvSensorId, &isp);
  if (rc != HI_SUCCESS) {
    std::printf("sensor register callback function failed!\n");
    return rc;
  }
  ALG_LIB_S lib{};
  // The id and names must equal those SAMPLE_COMM_ISP_Init registers the libraries under, and the
  // sensor id must be the same in all three registrations.
  lib.s32Id = 0;
  std::snprintf(lib.acLibName, sizeof lib.acLibName, "%s", "hisi_ae_lib");
  AE_SENSOR_REGISTER_S ae;
  cmos_init_ae_exp_function(&ae.stSnsExp);
  rc = HI_MPI_AE_SensorRegCallBack(0, &lib, kTorvSensorId, &ae);
  if (rc != HI_SUCCESS) {
    std::printf("sensor register callback function to ae lib failed!\n");
    return rc;
  }
  std::snprintf(lib.acLibName, sizeof lib.acLibName, "%s", "hisi_awb_lib");
  AWB_SENSOR_REGISTER_S awb;
  cmos_init_awb_exp_function(&awb.stSnsExp);
  rc = HI_MPI_AWB_SensorRegCallBack(0, &lib, kTorvSensorId, &awb);
  if (rc != HI_SUCCESS) {
    std::printf("sensor register callback function to awb lib failed!\n");
    return rc;
  }
  return 0;
}

// Returns a copy of the record's values; sync holds what was last requested, not what the FPGA
// reads back.
TorvSensorState TorvSensorGetState() {
  const Adapter& a = A();
  return TorvSensorState{a.imageMode, a.initialised, a.fullLinesStd, a.fullLines, a.sync};
}
