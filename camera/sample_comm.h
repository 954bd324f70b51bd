// The steps of the camera's media chain: system and pools, LVDS receiver,
// video input with its ISP, VPSS group and channels, JPEG encoder channels
// and their bindings. Each returns 0 or -1 (or the failing media call's
// code where said) and prints its diagnostics on standard output as
// "[function]-line: " with the media call's code in hex.
#pragma once

#include "platform/soc/MediaSdk.h"

// Picture sizes the chain knows; PIC_UHD4K is the sensors' 3264 x 2448.
enum PIC_SIZE_E {
  PIC_QCIF = 0,
  PIC_CIF,
  PIC_D1,
  PIC_960H,
  PIC_QVGA,
  PIC_VGA,
  PIC_HD720,
  PIC_HD1080,
  PIC_5M,
  PIC_UHD4K,
  PIC_BUTT
};

enum SAMPLE_VI_MODE_E { SONY_IMX226_LVDS_4K_30FPS = 0 };

struct SAMPLE_VI_PARAM_S {
  HI_S32 s32ViDevCnt;
  HI_S32 s32ViDevInterval;
  HI_S32 s32ViChnCnt;
  HI_S32 s32ViChnInterval;
};

struct SAMPLE_VI_CONFIG_S {
  SAMPLE_VI_MODE_E enViMode;
  VIDEO_NORM_E enNorm;
  ROTATE_E enRotate;
  WDR_MODE_E enWDRMode;
  HI_FLOAT f32FrameRate;  // 0: the ISP's 30 frames per second
};

constexpr HI_U32 kTorvVbMaxPools = 128;
constexpr HI_U32 kTorvVbBlocks = 12;
constexpr HI_U32 kTorvSysAlign = 64;
constexpr HI_U32 kTorvPqChipId = 0x3519A;

HI_S32 SAMPLE_COMM_VI_GetSizeBySensor(PIC_SIZE_E* size);
HI_S32 SAMPLE_COMM_SYS_GetPicSize(VIDEO_NORM_E norm, PIC_SIZE_E size, SIZE_S* out);
HI_U32 SAMPLE_COMM_SYS_CalcPicVbBlkSize(VIDEO_NORM_E norm, PIC_SIZE_E size, PIXEL_FORMAT_E format, HI_U32 align);
HI_S32 SAMPLE_COMM_SYS_Init(VB_CONF_S* conf);
HI_VOID SAMPLE_COMM_SYS_Exit();

HI_S32 SAMPLE_COMM_VI_SetMipiAttr(const SAMPLE_VI_CONFIG_S* config);
HI_S32 SAMPLE_COMM_VI_StartMIPI(const SAMPLE_VI_CONFIG_S* config);
HI_S32 SAMPLE_COMM_VI_Mode2Param(SAMPLE_VI_MODE_E mode, SAMPLE_VI_PARAM_S* param);
HI_S32 SAMPLE_COMM_VI_StartDev(VI_DEV dev, SAMPLE_VI_MODE_E mode);
HI_S32 SAMPLE_COMM_VI_StartChn(VI_CHN chn, const RECT_S* capRect, const SIZE_S* target,
                               const SAMPLE_VI_CONFIG_S* config);
HI_BOOL SAMPLE_COMM_IsViVpssOnline();
HI_S32 SAMPLE_COMM_VI_StartIspAndVi(const SAMPLE_VI_CONFIG_S* config);
HI_S32 SAMPLE_COMM_VI_StartVi(const SAMPLE_VI_CONFIG_S* config);
HI_S32 SAMPLE_COMM_VI_StopIsp(const SAMPLE_VI_CONFIG_S* config);
HI_S32 SAMPLE_COMM_VI_StopVi(const SAMPLE_VI_CONFIG_S* config);
HI_S32 SAMPLE_COMM_VI_BindVpss(SAMPLE_VI_MODE_E mode);
HI_S32 SAMPLE_COMM_VI_UnBindVpss(SAMPLE_VI_MODE_E mode);

HI_S32 SAMPLE_COMM_ISP_Init(WDR_MODE_E wdrMode, HI_FLOAT frameRate);
HI_S32 SAMPLE_COMM_ISP_Run();
HI_VOID SAMPLE_COMM_ISP_Stop();

HI_S32 SAMPLE_COMM_VPSS_StartGroup(VPSS_GRP grp, const VPSS_GRP_ATTR_S* attr);
HI_S32 SAMPLE_COMM_VPSS_EnableChn(VPSS_GRP grp, VPSS_CHN chn, const VPSS_CHN_ATTR_S* attr,
                                  const VPSS_CHN_MODE_S* mode, const VPSS_EXT_CHN_ATTR_S* ext);
HI_S32 SAMPLE_COMM_VPSS_DisableChn(VPSS_GRP grp, VPSS_CHN chn);
HI_S32 SAMPLE_COMM_VPSS_StopGroup(VPSS_GRP grp);

HI_S32 SAMPLE_COMM_VENC_SnapStart_2(VENC_CHN chn, const SIZE_S* size, HI_U32 quality);
HI_S32 SAMPLE_COMM_VENC_SnapStart(VENC_CHN chn, const SIZE_S* size, HI_U32 quality);
HI_S32 SAMPLE_COMM_VENC_BindVpss(VENC_CHN chn, VPSS_GRP grp, VPSS_CHN vpssChn);
HI_S32 SAMPLE_COMM_VENC_UnBindVpss(VENC_CHN chn, VPSS_GRP grp, VPSS_CHN vpssChn);
HI_S32 SAMPLE_COMM_VENC_Stop(VENC_CHN chn);

// The LVDS receiver attributes the FPGA's link must match.
combo_dev_attr_t TorvLvdsAttr();
