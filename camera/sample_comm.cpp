// The steps of the camera's media chain (see sample_comm.h).
#include "camera/sample_comm.h"

#include <fcntl.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>

#include "camera/fpga_ctrl.h"
#include "camera/sensor_adapter.h"
#include "platform/TorvSys.h"

// Brings the camera's media chain up and takes it down, one stage at a time, by filling attribute
// structures and passing them to the HI_MPI calls. Pictures come from the LVDS receiver through
// the video input device and channel to a VPSS group, and from its channels to JPEG encoder
// channels, linked by the bind functions. The system and its buffer pools have to be up first; the
// input side then starts as receiver, ISP, ISP thread, device and channel, in that order. The only
// state kept here is the ISP thread's handle and flag, shared by SAMPLE_COMM_ISP_Run and
// SAMPLE_COMM_ISP_Stop.
#define SAMPLE_PRT(fmt, ...) std::printf("[%s]-%d: " fmt, __FUNCTION__, __LINE__, ##__VA_ARGS__)

namespace {

// The LVDS image area, the ISP window, the device and capture rectangles, PIC_UHD4K and the JPEG
// buffer size all take the sensor's size from here, which keeps the stages in agreement.
constexpr HI_U32 kSensorWidth = 3264, kSensorHeight = 2448;

// Names a joinable thread only while g_ispThreadStarted is true. Neither variable is locked, so
// calls to SAMPLE_COMM_ISP_Run and SAMPLE_COMM_ISP_Stop must not overlap.
pthread_t g_ispThread;
bool g_ispThreadStarted = false;

// HI_MPI_ISP_Run keeps its caller busy until HI_MPI_ISP_Exit, hence a thread of its own. Its
// result is dropped, so a failure in here does not reach the caller of SAMPLE_COMM_ISP_Run.
void* Test_ISP_Run(void*) {
  HI_MPI_ISP_Run(0);
  return nullptr;
}

// Rounds v up to a multiple of a, which must not be zero. With a = 64, 2448 becomes 2511 / 64 * 64
// = 2496, while 3264 is already 51 * 64 and stays.
HI_U32 Align(HI_U32 v, HI_U32 a) { return (v + a - 1) / a * a; }

// For a VPSS end the dev field carries the group number; the VIU and VENC ends in this code use
// device 0.
MPP_CHN_S Chn(MOD_ID_E mod, HI_S32 dev, HI_S32 chn) { return MPP_CHN_S{mod, dev, chn}; }

// Library id 0 and the name together identify an algorithm library. sensor_register_callback
// builds the same pair for AE and AWB, so a change to either has to be made in both places.
ALG_LIB_S Lib(const char* name) {
  ALG_LIB_S lib{};
  lib.s32Id = 0;
  std::snprintf(lib.acLibName, sizeof lib.acLibName, "%s", name);
  return lib;
}

}  // namespace

combo_dev_attr_t TorvLvdsAttr() {
  combo_dev_attr_t a;
  std::memset(&a, 0, sizeof a);
  a.devno = 0;
  a.input_mode = INPUT_MODE_LVDS;
  a.phy_clk_share = PHY_CLK_SHARE_PHY0;
  lvds_dev_attr_t& l = a.lvds_attr;
  l.img_size = img_rect_t{0, 0, kSensorWidth, kSensorHeight};
  l.raw_data_type = RAW_DATA_10BIT;
  l.wdr_mode = WDR_MODE_NONE;
  l.sync_mode = LVDS_SYNC_MODE_SOF;
  l.vsync_type = lvds_vsync_attr_t{LVDS_VSYNC_NORMAL, 0, 0};
  l.fid_type = lvds_fid_attr_t{LVDS_FID_NONE, HI_TRUE};
  l.data_endian = LVDS_ENDIAN_BIG;
  l.sync_code_endian = LVDS_ENDIAN_BIG;
  // Lanes 0 to 3 carry the picture; -1 marks the remaining entries as unused, since the zero left
  // by memset would name lane 0.
  for (int i = 0; i < LVDS_LANE_NUM; ++i) l.lane_id[i] = static_cast<short>(i < 4 ? i : -1);
  static constexpr unsigned short kCodes[SYNC_CODE_NUM] = {0x207, 0x267, 0x21F, 0x387};
  // The four lanes in use get the same codes in each virtual channel. Entries of the other lanes
  // keep the zeros from memset.
  for (int lane = 0; lane < 4; ++lane)
    for (int vc = 0; vc < WDR_VC_NUM; ++vc)
      for (int k = 0; k < SYNC_CODE_NUM; ++k) l.sync_code[lane][vc][k] = kCodes[k];
  return a;
}

// ---------------------------------------------------------------- system

HI_S32 SAMPLE_COMM_VI_GetSizeBySensor(PIC_SIZE_E* size) {
  // The answer does not depend on any sensor query: it is the size that SAMPLE_COMM_SYS_GetPicSize
  // turns into 3264 x 2448.
  if (!size) return -1;
  *size = PIC_UHD4K;
  return 0;
}

// On failure *out is left untouched, so a caller must check the result before it reads the size.
HI_S32 SAMPLE_COMM_SYS_GetPicSize(VIDEO_NORM_E norm, PIC_SIZE_E size, SIZE_S* out) {
  if (!out) return -1;
  // The norm only matters for QCIF, CIF, D1 and 960H. A norm other than PAL gets the lower
  // heights, for example 480 instead of 576 lines for D1.
  const bool pal = norm == VIDEO_ENCODING_MODE_PAL;
  switch (size) {
    case PIC_QCIF: *out = SIZE_S{176, pal ? 144u : 120u}; break;
    case PIC_CIF: *out = SIZE_S{352, pal ? 288u : 240u}; break;
    case PIC_D1: *out = SIZE_S{720, pal ? 576u : 480u}; break;
    case PIC_960H: *out = SIZE_S{960, pal ? 576u : 480u}; break;
    case PIC_QVGA: *out = SIZE_S{320, 240}; break;
    case PIC_VGA: *out = SIZE_S{640, 480}; break;
    case PIC_HD720: *out = SIZE_S{1280, 720}; break;
    case PIC_HD1080: *out = SIZE_S{1920, 1080}; break;
    case PIC_5M: *out = SIZE_S{2592, 1944}; break;
    case PIC_UHD4K: *out = SIZE_S{kSensorWidth, kSensorHeight}; break;
    default: return -1;
  }
  return 0;
}

// Errors come back as 0xFFFFFFFF because the result is unsigned; a test for a negative value would
// miss them and take the error for a huge block size.
HI_U32 SAMPLE_COMM_SYS_CalcPicVbBlkSize(VIDEO_NORM_E norm, PIC_SIZE_E size, PIXEL_FORMAT_E format, HI_U32 align) {
  SIZE_S pic;
  if (SAMPLE_COMM_SYS_GetPicSize(norm, size, &pic) != 0) {
    SAMPLE_PRT("get picture size[%d] failed!\n", size);
    return static_cast<HI_U32>(-1);
  }
  if (format != PIXEL_FORMAT_YUV_SEMIPLANAR_422 && format != PIXEL_FORMAT_YUV_SEMIPLANAR_420) {
    SAMPLE_PRT("pixel format[%d] input failed!\n", format);
    return static_cast<HI_U32>(-1);
  }
  if (align != 16 && align != 32 && align != 64) {
    SAMPLE_PRT("system align width[%d] input failed!\n", align);
    return static_cast<HI_U32>(-1);
  }
  // The header area grows with the picture's own height, not the aligned one: 24 * 2448 = 58752
  // bytes for a 4:2:0 sensor picture.
  const HI_U32 header = (format == PIXEL_FORMAT_YUV_SEMIPLANAR_420 ? 24 : 32) * pic.u32Height;
  // Both formats are given two bytes per pixel, which leaves spare room for 4:2:0 with its one and
  // a half. A 4:2:0 sensor picture at align 64 needs 3264 * 2496 * 2 + 58752 = 16352640 bytes.
  return Align(pic.u32Width, align) * Align(pic.u32Height, align) * 2 + header;
}

HI_S32 SAMPLE_COMM_SYS_Init(VB_CONF_S* conf) {
  if (!conf) {
    SAMPLE_PRT("input parameter is null, it is invaild!\n");
    return -1;
  }
  // Clears whatever an earlier run left behind, because the pools cannot be configured again while
  // they are in use. The results are ignored: on a fresh start there is nothing to close.
  HI_MPI_SYS_Exit();
  HI_MPI_VB_Exit();
  HI_S32 rc = HI_MPI_VB_SetConf(conf);
  if (rc != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_VB_SetConf failed with %#x!\n", rc);
    return -1;
  }
  // The pools must exist before the system starts, and their configuration must be set before this
  // call. A failure further down leaves the pools up until SAMPLE_COMM_SYS_Exit or the next
  // SAMPLE_COMM_SYS_Init.
  rc = HI_MPI_VB_Init();
  if (rc != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_VB_Init failed with %#x!\n", rc);
    return -1;
  }
  MPP_SYS_CONF_S sys{};
  sys.u32AlignWidth = kTorvSysAlign;
  rc = HI_MPI_SYS_SetConf(&sys);
  if (rc != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_SYS_SetConf failed with %#x!\n", rc);
    return -1;
  }
  rc = HI_MPI_SYS_Init();
  if (rc != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_SYS_Init failed with %#x!\n", rc);
    return -1;
  }
  return 0;
}

// The system goes down before the pools it draws its buffers from, the reverse of
// SAMPLE_COMM_SYS_Init.
HI_VOID SAMPLE_COMM_SYS_Exit() {
  HI_MPI_SYS_Exit();
  HI_MPI_VB_Exit();
}

// ---------------------------------------------------------------- video input

HI_S32 SAMPLE_COMM_VI_SetMipiAttr(const SAMPLE_VI_CONFIG_S* /*config*/) {
  // The descriptor is needed for this one request only and is closed on both ways out. The config
  // plays no part; the attributes come from TorvLvdsAttr alone.
  const int fd = torvsys::Open("/dev/hi_mipi", O_RDWR);
  if (fd < 0) {
    SAMPLE_PRT("warning: open hi_mipi dev failed\n");
    return -1;
  }
  combo_dev_attr_t attr = TorvLvdsAttr();
  if (torvsys::Ioctl(fd, HI_MIPI_SET_DEV_ATTR, &attr) != 0) {
    SAMPLE_PRT("set mipi attr failed\n");
    torvsys::Close(fd);
    return -1;
  }
  torvsys::Close(fd);
  return 0;
}

HI_S32 SAMPLE_COMM_VI_StartMIPI(const SAMPLE_VI_CONFIG_S* config) {
  const HI_S32 rc = SAMPLE_COMM_VI_SetMipiAttr(config);
  if (rc != 0) SAMPLE_PRT("MIPI init failed!\n");
  return rc;
}

// The mode is not looked at: there is one device and one channel, and the loops built on these
// values run once, with index 0. SAMPLE_COMM_VI_StopIsp names device 0 and channel 0 directly, so
// larger counts here need a matching change there.
HI_S32 SAMPLE_COMM_VI_Mode2Param(SAMPLE_VI_MODE_E /*mode*/, SAMPLE_VI_PARAM_S* param) {
  if (!param) return -1;
  param->s32ViDevCnt = 1;
  param->s32ViDevInterval = 1;
  param->s32ViChnCnt = 1;
  param->s32ViChnInterval = 1;
  return 0;
}

HI_S32 SAMPLE_COMM_VI_StartDev(VI_DEV dev, SAMPLE_VI_MODE_E /*mode*/) {
  // The WDR mode is read back from the ISP and passed on to the device below, so that both use the
  // same one. SAMPLE_COMM_ISP_Init must therefore have run before.
  ISP_WDR_MODE_S wdr{};
  HI_S32 rc = HI_MPI_ISP_GetWDRMode(0, &wdr);
  if (rc != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_ISP_GetWDRMode failed with %#x!\n", rc);
    return -1;
  }
  VI_DEV_ATTR_S attr;
  std::memset(&attr, 0, sizeof attr);
  attr.enIntfMode = VI_MODE_LVDS;
  attr.enWorkMode = VI_WORK_MODE_1Multiplex;
  attr.au32CompMask[0] = 0xFFF00000;
  attr.au32CompMask[1] = 0;
  attr.enScanMode = VI_SCAN_PROGRESSIVE;
  for (HI_S32& ad : attr.s32AdChnId) ad = -1;
  attr.enDataSeq = VI_INPUT_DATA_YUYV;
  attr.stSynCfg.enVsync = VI_VSYNC_PULSE;
  attr.stSynCfg.enVsyncNeg = VI_VSYNC_NEG_LOW;
  attr.stSynCfg.enHsync = VI_HSYNC_VALID_SINGNAL;
  attr.stSynCfg.enHsyncNeg = VI_HSYNC_NEG_HIGH;
  attr.stSynCfg.enVsyncValid = VI_VSYNC_VALID_SINGAL;
  attr.stSynCfg.enVsyncValidNeg = VI_VSYNC_VALID_NEG_HIGH;
  attr.stSynCfg.stTimingBlank.u32HsyncAct = 1280;
  attr.stSynCfg.stTimingBlank.u32VsyncVact = 720;
  attr.enDataPath = VI_PATH_ISP;
  attr.enInputDataType = VI_DATA_TYPE_RGB;
  attr.bDataRev = HI_FALSE;
  attr.stDevRect = RECT_S{0, 0, kSensorWidth, kSensorHeight};
  rc = HI_MPI_VI_SetDevAttr(dev, &attr);
  if (rc != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_VI_SetDevAttr failed with %#x!\n", rc);
    return -1;
  }
  VI_WDR_ATTR_S wdrAttr{wdr.enWDRMode, HI_FALSE};
  rc = HI_MPI_VI_SetWDRAttr(dev, &wdrAttr);
  if (rc != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_VI_SetWDRAttr failed with %#x!\n", rc);
    return -1;
  }
  // The device is enabled last, once its interface and WDR attributes are in place.
  rc = HI_MPI_VI_EnableDev(dev);
  if (rc != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_VI_EnableDev failed with %#x!\n", rc);
    return -1;
  }
  return 0;
}

// Tells whether the VPSS side runs online, whichever way the input side runs. A failed query
// counts as offline, so SAMPLE_COMM_VI_StartChn then goes on to set the rotation.
HI_BOOL SAMPLE_COMM_IsViVpssOnline() {
  VI_VPSS_MODE_E mode;
  const HI_S32 rc = HI_MPI_SYS_GetViVpssMode(&mode);
  if (rc != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_SYS_GetViVpssMode failed with %#x!\n", rc);
    return HI_FALSE;
  }
  return mode == VI_ONLINE_VPSS_ONLINE || mode == VI_OFFLINE_VPSS_ONLINE ? HI_TRUE : HI_FALSE;
}

// capRect and target are read without a check and must not be null. A null config is allowed and
// means no rotation.
HI_S32 SAMPLE_COMM_VI_StartChn(VI_CHN chn, const RECT_S* capRect, const SIZE_S* target,
                               const SAMPLE_VI_CONFIG_S* config) {
  VI_CHN_ATTR_S attr;
  std::memset(&attr, 0, sizeof attr);
  attr.stCapRect = *capRect;
  attr.stDestSize = *target;
  attr.enCapSel = VI_CAPSEL_BOTH;
  attr.enPixFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
  attr.enCompressMode = COMPRESS_MODE_NONE;
  attr.bMirror = HI_TRUE;  // the sensors deliver their pictures mirrored
  attr.bFlip = HI_FALSE;
  // Minus one for both rates leaves the channel without frame rate control.
  attr.s32SrcFrameRate = -1;
  attr.s32DstFrameRate = -1;
  HI_S32 rc = HI_MPI_VI_SetChnAttr(chn, &attr);
  if (rc != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_VI_SetChnAttr failed with %#x!\n", rc);
    return -1;
  }
  // Rotation is applied only while VPSS is offline. When it is online the request is skipped
  // without a message and the channel still starts, unrotated.
  if (config && config->enRotate != ROTATE_NONE && !SAMPLE_COMM_IsViVpssOnline()) {
    rc = HI_MPI_VI_SetRotate(chn, config->enRotate);
    if (rc != HI_SUCCESS) {
      SAMPLE_PRT("HI_MPI_VI_SetRotate failed with %#x!\n", rc);
      return -1;
    }
  }
  rc = HI_MPI_VI_EnableChn(chn);
  if (rc != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_VI_EnableChn failed with %#x!\n", rc);
    return -1;
  }
  return 0;
}

HI_S32 SAMPLE_COMM_VI_StartIspAndVi(const SAMPLE_VI_CONFIG_S* config) {
  SAMPLE_VI_PARAM_S param;
  // The result can be ignored, since a null param is the only failure.
  SAMPLE_COMM_VI_Mode2Param(config->enViMode, &param);
  HI_S32 rc = SAMPLE_COMM_VI_StartMIPI(config);
  if (rc != 0) {
    SAMPLE_PRT("start mipi failed!\n");
    return -1;
  }
  // This has to come before the thread, which runs the ISP set up here, and before
  // SAMPLE_COMM_VI_StartDev, which reads the WDR mode back.
  rc = SAMPLE_COMM_ISP_Init(config->enWDRMode, config->f32FrameRate);
  if (rc != 0) {
    SAMPLE_PRT("Sensor init failed!\n");
    return -1;
  }
  rc = SAMPLE_COMM_ISP_Run();
  if (rc != 0) {
    SAMPLE_PRT("ISP init failed!\n");
    // No thread exists when SAMPLE_COMM_ISP_Run fails, so this only closes the ISP; the flag keeps
    // it from joining.
    SAMPLE_COMM_ISP_Stop();
    return -1;
  }
  for (HI_S32 i = 0; i < param.s32ViDevCnt; ++i) {
    rc = SAMPLE_COMM_VI_StartDev(i * param.s32ViDevInterval, config->enViMode);
    if (rc != 0) {
      SAMPLE_PRT("start vi dev failed!\n");
      SAMPLE_COMM_ISP_Stop();  // the ISP thread must not outlive a failed start
      return -1;
    }
  }
  // Capture area and target size are equal, so the channel passes the whole sensor picture on
  // without scaling.
  const RECT_S capRect{0, 0, kSensorWidth, kSensorHeight};
  const SIZE_S target{kSensorWidth, kSensorHeight};
  for (HI_S32 i = 0; i < param.s32ViChnCnt; ++i) {
    rc = SAMPLE_COMM_VI_StartChn(i * param.s32ViChnInterval, &capRect, &target, config);
    if (rc != 0) {
      SAMPLE_PRT("call SAMPLE_COMM_VI_StarChn failed with %#x\n", rc);
      SAMPLE_COMM_ISP_Stop();
      return -1;
    }
  }
  return 0;
}

HI_S32 SAMPLE_COMM_VI_StartVi(const SAMPLE_VI_CONFIG_S* config) {
  // The null check is made here because SAMPLE_COMM_VI_StartIspAndVi reads the config straight
  // away.
  if (!config) return -1;
  return SAMPLE_COMM_VI_StartIspAndVi(config);
}

// Stops in the reverse of the starting order: channel, device, then ISP and its thread. Results of
// the disable calls are dropped, so the tear-down goes on and 0 is returned even when one of them
// fails.
HI_S32 SAMPLE_COMM_VI_StopIsp(const SAMPLE_VI_CONFIG_S* /*config*/) {
  HI_MPI_VI_DisableChn(0);
  HI_MPI_VI_DisableDev(0);
  SAMPLE_COMM_ISP_Stop();
  return 0;
}

HI_S32 SAMPLE_COMM_VI_StopVi(const SAMPLE_VI_CONFIG_S* config) { return SAMPLE_COMM_VI_StopIsp(config); }

HI_S32 SAMPLE_COMM_VI_BindVpss(SAMPLE_VI_MODE_E mode) {
  SAMPLE_VI_PARAM_S param;
  SAMPLE_COMM_VI_Mode2Param(mode, &param);
  for (HI_S32 i = 0; i < param.s32ViChnCnt; ++i) {
    const MPP_CHN_S src = Chn(HI_ID_VIU, 0, i * param.s32ViChnInterval);
    // Input channel i feeds VPSS group i; the group number goes in the device field and the
    // channel is 0 on the receiving side.
    const MPP_CHN_S dest = Chn(HI_ID_VPSS, i, 0);
    const HI_S32 rc = HI_MPI_SYS_Bind(&src, &dest);
    if (rc != HI_SUCCESS) {
      SAMPLE_PRT("HI_MPI_SYS_Bind failed with %#x!\n", rc);
      return -1;
    }
  }
  return 0;
}

HI_S32 SAMPLE_COMM_VI_UnBindVpss(SAMPLE_VI_MODE_E mode) {
  SAMPLE_VI_PARAM_S param;
  SAMPLE_COMM_VI_Mode2Param(mode, &param);
  for (HI_S32 i = 0; i < param.s32ViChnCnt; ++i) {
    // Both ends must be built exactly as in SAMPLE_COMM_VI_BindVpss, or the call would name a link
    // that was never made.
    const MPP_CHN_S src = Chn(HI_ID_VIU, 0, i * param.s32ViChnInterval);
    const MPP_CHN_S dest = Chn(HI_ID_VPSS, i, 0);
    const HI_S32 rc = HI_MPI_SYS_UnBind(&src, &dest);
    if (rc != HI_SUCCESS) {
      SAMPLE_PRT("HI_MPI_SYS_UnBind failed with %#x!\n", rc);
      return -1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- ISP

HI_S32 SAMPLE_COMM_ISP_Init(WDR_MODE_E wdrMode, HI_FLOAT frameRate) {
  sensor_set_inifile_path();
  // The sensor's callbacks are registered before HI_MPI_ISP_Init, which relies on them. Errors in
  // this function return the failing call's own code rather than -1.
  HI_S32 rc = sensor_register_callback();
  if (rc != HI_SUCCESS) {
    SAMPLE_PRT("sensor_register_callback failed with %#x!\n", rc);
    return rc;
  }
  const ALG_LIB_S ae = Lib("hisi_ae_lib"), awb = Lib("hisi_awb_lib"), af = Lib("hisi_af_lib");
  if ((rc = HI_MPI_AE_Register(0, &ae)) != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_AE_Register failed with %#x!\n", rc);
    return rc;
  }
  if ((rc = HI_MPI_AWB_Register(0, &awb)) != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_AWB_Register failed with %#x!\n", rc);
    return rc;
  }
  if ((rc = HI_MPI_AF_Register(0, &af)) != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_AF_Register failed with %#x!\n", rc);
    return rc;
  }
  if ((rc = HI_MPI_ISP_MemInit(0)) != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_ISP_MemInit failed with %#x!\n", rc);
    return rc;
  }
  const ISP_WDR_MODE_S wdr{wdrMode};
  if ((rc = HI_MPI_ISP_SetWDRMode(0, &wdr)) != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_ISP_SetWDRMode failed with %#x!\n", rc);
    return rc;
  }
  ISP_PUB_ATTR_S pub{};
  pub.stWndRect = RECT_S{0, 0, kSensorWidth, kSensorHeight};
  // A rate of 0 selects 30 frames per second; other values go to the ISP as they are.
  pub.f32FrameRate = frameRate != 0 ? frameRate : 30.0f;
  pub.enBayer = BAYER_BGGR;
  if ((rc = HI_MPI_ISP_SetPubAttr(0, &pub)) != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_ISP_SetPubAttr failed with %#x!\n", rc);
    return rc;
  }
  if ((rc = HI_MPI_ISP_Init(0)) != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_ISP_Init failed with %#x!\n", rc);
    return rc;
  }
  return HI_SUCCESS;
}

HI_S32 SAMPLE_COMM_ISP_Run() {
  if (pthread_create(&g_ispThread, nullptr, Test_ISP_Run, nullptr) != 0) {
    SAMPLE_PRT("create isp running thread failed!\n");
    return -1;
  }
  // Set only after the thread was created, so that SAMPLE_COMM_ISP_Stop never joins an invalid
  // handle.
  g_ispThreadStarted = true;
  // Gives the new thread a moment to get going. It is no handshake: a result of 0 means the thread
  // exists, not that the ISP is already running.
  TorvSleepMs(1);
  return 0;
}

HI_VOID SAMPLE_COMM_ISP_Stop() {
  // Must come before the join: it makes HI_MPI_ISP_Run return in the thread. The other way round,
  // the join would wait for ever.
  HI_MPI_ISP_Exit(0);
  if (g_ispThreadStarted) {
    // Clearing the flag first means a second call does not join the same thread again. The
    // comparison below keeps the ISP thread from waiting for itself.
    g_ispThreadStarted = false;
    if (!pthread_equal(pthread_self(), g_ispThread)) pthread_join(g_ispThread, nullptr);
  }
}

// ---------------------------------------------------------------- VPSS

HI_S32 SAMPLE_COMM_VPSS_StartGroup(VPSS_GRP grp, const VPSS_GRP_ATTR_S* attr) {
  if (grp < 0 || grp > VPSS_MAX_GRP_NUM || !attr) {
    SAMPLE_PRT("VpssGrp%d is out of rang. \n", grp);
    return -1;
  }
  HI_S32 rc = HI_MPI_VPSS_CreateGrp(grp, attr);
  if (rc != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_VPSS_CreateGrp failed with %#x!\n", rc);
    return -1;
  }
  rc = HI_MPI_VPSS_StartGrp(grp);
  if (rc != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_VPSS_StartGrp failed with %#x\n", rc);
    return -1;
  }
  return 0;
}

HI_S32 SAMPLE_COMM_VPSS_EnableChn(VPSS_GRP grp, VPSS_CHN chn, const VPSS_CHN_ATTR_S* attr,
                                  const VPSS_CHN_MODE_S* mode, const VPSS_EXT_CHN_ATTR_S* ext) {
  if (grp < 0 || grp > VPSS_MAX_GRP_NUM || chn < 0 || chn > VPSS_MAX_CHN_NUM) {
    SAMPLE_PRT("VpssGrp%d or VpssChn%d is out of rang. \n", grp, chn);
    return -1;
  }
  HI_S32 rc;
  // Physical channels take attr and the others ext, so the pointer that does not apply may be
  // null. The one that applies is passed on unchecked.
  if (chn < VPSS_MAX_PHY_CHN_NUM) {
    rc = HI_MPI_VPSS_SetChnAttr(grp, chn, attr);
    if (rc != HI_SUCCESS) {
      SAMPLE_PRT("HI_MPI_VPSS_SetChnAttr failed with %#x\n", rc);
      return -1;
    }
  } else {
    rc = HI_MPI_VPSS_SetExtChnAttr(grp, chn, ext);
    if (rc != HI_SUCCESS) {
      SAMPLE_PRT("HI_MPI_VPSS_SetExtChnAttr failed with %#x\n", rc);
      return -1;
    }
  }
  // A null mode leaves a physical channel in the mode it has; for an extended channel the argument
  // is ignored.
  if (chn < VPSS_MAX_PHY_CHN_NUM && mode) {
    rc = HI_MPI_VPSS_SetChnMode(grp, chn, mode);
    if (rc != HI_SUCCESS) {
      SAMPLE_PRT("HI_MPI_VPSS_SetChnMode failed with %#x\n", rc);
      return -1;
    }
  }
  rc = HI_MPI_VPSS_EnableChn(grp, chn);
  if (rc != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_VPSS_EnableChn failed with %#x\n", rc);
    return -1;
  }
  return 0;
}

HI_S32 SAMPLE_COMM_VPSS_DisableChn(VPSS_GRP grp, VPSS_CHN chn) {
  const HI_S32 rc = HI_MPI_VPSS_DisableChn(grp, chn);
  if (rc != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_VPSS_DisableChn failed with %#x\n", rc);
    return -1;
  }
  return 0;
}

HI_S32 SAMPLE_COMM_VPSS_StopGroup(VPSS_GRP grp) {
  // A group has to be stopped before it can be destroyed. If stopping fails, the group is left in
  // existence and -1 is returned.
  HI_S32 rc = HI_MPI_VPSS_StopGrp(grp);
  if (rc != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_VPSS_StopGrp failed with %#x\n", rc);
    return -1;
  }
  rc = HI_MPI_VPSS_DestroyGrp(grp);
  if (rc != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_VPSS_DestroyGrp failed with %#x\n", rc);
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- VENC

namespace {

HI_S32 SnapStart(VENC_CHN chn, HI_U32 width, HI_U32 height, HI_U32 quality) {
  VENC_CHN_ATTR_S attr;
  std::memset(&attr, 0, sizeof attr);
  attr.stVeAttr.enType = PT_JPEG;
  VENC_ATTR_JPEG_S& j = attr.stVeAttr.stAttrJpege;
  j.u32MaxPicWidth = width;
  j.u32MaxPicHeight = height;
  j.u32PicWidth = width;
  j.u32PicHeight = height;
  // The buffer is sized for the full sensor picture whatever the channel's size: 3264 * 2448 * 2 =
  // 15980544 bytes.
  j.u32BufSize = kSensorWidth * kSensorHeight * 2;
  j.bByFrame = HI_TRUE;
  j.bSupportDCF = HI_FALSE;
  const HI_S32 rc = HI_MPI_VENC_CreateChn(chn, &attr);
  if (rc != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_VENC_CreateChn [%d] faild with %#x!\n", chn, rc);
    return rc;
  }
  VENC_PARAM_JPEG_S param;
  // Reading the parameters first keeps the other JPEG settings when only the quality is replaced.
  // A failure here does not fail the start: the channel exists and runs with the quality it had.
  if (HI_MPI_VENC_GetJpegParam(chn, &param) == HI_SUCCESS) {
    std::printf("u32Qfactor:%u\n", param.u32Qfactor);
    param.u32Qfactor = quality;
    const HI_S32 set = HI_MPI_VENC_SetJpegParam(chn, &param);
    if (set != HI_SUCCESS) SAMPLE_PRT("HI_MPI_VENC_SetJpegParam failed with %#x!\n", set);
  }
  return rc;
}

}  // namespace

HI_S32 SAMPLE_COMM_VENC_SnapStart_2(VENC_CHN chn, const SIZE_S* size, HI_U32 quality) {
  return SnapStart(chn, size->u32Width, size->u32Height, quality);
}

HI_S32 SAMPLE_COMM_VENC_SnapStart(VENC_CHN chn, const SIZE_S* size, HI_U32 quality) {
  // Halves both sides, a quarter of the pixels: 3264 x 2448 becomes 1632 x 1224. Whatever feeds
  // the channel has to deliver that smaller size.
  return SnapStart(chn, size->u32Width / 2, size->u32Height / 2, quality);
}

HI_S32 SAMPLE_COMM_VENC_BindVpss(VENC_CHN chn, VPSS_GRP grp, VPSS_CHN vpssChn) {
  const MPP_CHN_S src = Chn(HI_ID_VPSS, grp, vpssChn);
  const MPP_CHN_S dest = Chn(HI_ID_VENC, 0, chn);
  const HI_S32 rc = HI_MPI_SYS_Bind(&src, &dest);
  if (rc != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_SYS_Bind failed with %#x!\n", rc);
    return -1;
  }
  return 0;
}

HI_S32 SAMPLE_COMM_VENC_UnBindVpss(VENC_CHN chn, VPSS_GRP grp, VPSS_CHN vpssChn) {
  const MPP_CHN_S src = Chn(HI_ID_VPSS, grp, vpssChn);
  const MPP_CHN_S dest = Chn(HI_ID_VENC, 0, chn);
  const HI_S32 rc = HI_MPI_SYS_UnBind(&src, &dest);
  if (rc != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_SYS_UnBind failed with %#x!\n", rc);
    return -1;
  }
  return 0;
}

HI_S32 SAMPLE_COMM_VENC_Stop(VENC_CHN chn) {
  // Reception ends before the channel is destroyed; if it cannot be stopped, the channel is kept
  // and -1 returned.
  HI_S32 rc = HI_MPI_VENC_StopRecvPic(chn);
  if (rc != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_VENC_StopRecvPic vechn[%d] failed with %#x!\n", chn, rc);
    return -1;
  }
  rc = HI_MPI_VENC_DestroyChn(chn);
  if (rc != HI_SUCCESS) {
    SAMPLE_PRT("HI_MPI_VENC_DestroyChn vechn[%d] failed with %#x!\n", chn, rc);
    return -1;
  }
  return 0;
}
