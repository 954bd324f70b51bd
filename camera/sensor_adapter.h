// The ISP's virtual sensor. The camera's frames come from the FPGA, which
// sets the real sensors' exposure itself; the ISP and its exposure and
// white-balance libraries still need a registered sensor driver. This one
// answers them with the 12-megapixel sensor's modes, line counts and gain
// tables, turns every sensor bus access into a no-op, and drives only the
// SoC's master sync generator.
#pragma once

#include "platform/soc/MediaSdk.h"

constexpr SENSOR_ID kTorvSensorId = 226;

// Master sync record: control, frame period, line period, frame pulse
// width, line pulse width.
struct TorvMasterSync {
  HI_U32 control, framePeriod, linePeriod, framePulse, linePulse;
};
// Physical addresses of the master sync generator's registers.
constexpr HI_U32 kTorvSyncControlAddr = 0x113800A0;
constexpr HI_U32 kTorvSyncPeriodAddr[4] = {0x113800B0, 0x113800B4, 0x113800B8, 0x113800BC};

int sensor_register_callback();
int sensor_set_inifile_path();
int sensor_write_register(int addr, int data);
int sensor_read_register(int addr);
int sensor_spi_init();
int sensor_spi_exit();

void sensor_init();
void sensor_exit();
void sensor_global_init();
HI_S32 cmos_set_image_mode(ISP_CMOS_SENSOR_IMAGE_MODE_S* mode);
void cmos_set_wdr_mode(HI_U8 mode);
HI_U32 cmos_get_isp_default(ISP_CMOS_DEFAULT_S* def);
HI_U32 cmos_get_isp_black_level(ISP_CMOS_BLACK_LEVEL_S* black);
HI_U32 cmos_get_sns_regs_info(ISP_SNS_REGS_INFO_S* regs);
void cmos_set_pixel_detect(HI_BOOL enable);

HI_S32 cmos_get_ae_default(AE_SENSOR_DEFAULT_S* def);
void cmos_fps_set(HI_FLOAT fps, AE_SENSOR_DEFAULT_S* def);
void cmos_slow_framerate_set(HI_U32 fullLines, AE_SENSOR_DEFAULT_S* def);
void cmos_inttime_update(HI_U32 intTime);
void cmos_gains_update(HI_U32 again, HI_U32 dgain);
void cmos_again_calc_table(HI_U32* againLinear, HI_U32* againDb);
void cmos_dgain_calc_table(HI_U32* dgainLinear, HI_U32* dgainDb);

HI_S32 cmos_get_awb_default(AWB_SENSOR_DEFAULT_S* def);

HI_S32 cmos_init_sensor_exp_function(ISP_SENSOR_EXP_FUNC_S* f);
HI_S32 cmos_init_ae_exp_function(AE_SENSOR_EXP_FUNC_S* f);
HI_S32 cmos_init_awb_exp_function(AWB_SENSOR_EXP_FUNC_S* f);

// Writes the record to the generator; -1 when a register cannot be mapped.
int IMX226_MasterHvSyncWrite(const TorvMasterSync* sync);

// The adapter's state, for inspection.
struct TorvSensorState {
  HI_U8 imageMode;
  bool initialised;
  HI_U32 fullLinesStd, fullLines;
  TorvMasterSync sync;
};
TorvSensorState TorvSensorGetState();
