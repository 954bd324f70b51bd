// The SoC media kit as the camera program uses it: system and video buffer
// pools, video input (VI) with its LVDS receiver, image signal processor
// (ISP) with its exposure and white-balance libraries and the sensor
// callbacks they drive, video processing (VPSS), JPEG encoders (VENC) and the
// raw Bayer dump of the video input.
//
// Our own simplified form: only the calls, records and constants the camera
// program uses, with the fields it sets or reads. Every call returns
// HI_SUCCESS (0) or one of the error codes below. The default build links the
// simulated SoC (platform/soc/SocSim.h), which keeps the media state of the
// simulated board.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint8_t HI_U8;
typedef uint16_t HI_U16;
typedef uint32_t HI_U32;
typedef uint64_t HI_U64;
typedef int8_t HI_S8;
typedef int16_t HI_S16;
typedef int32_t HI_S32;
typedef float HI_FLOAT;
typedef char HI_CHAR;
typedef void HI_VOID;
// An enum, not a C++ bool, so a field of this type normally takes four bytes. The 20-byte size
// asserted for AWB_AGC_TABLE_S below counts on that.
typedef enum { HI_FALSE = 0, HI_TRUE = 1 } HI_BOOL;

constexpr HI_S32 HI_SUCCESS = 0;
constexpr HI_S32 HI_FAILURE = -1;

// Error codes: 0xA0000000 | module << 16 | level 2 << 13 | reason.
enum MOD_ID_E { HI_ID_CMPI = 0, HI_ID_VB = 1, HI_ID_SYS = 2, HI_ID_VENC = 8, HI_ID_VPSS = 7, HI_ID_ISP = 15, HI_ID_VIU = 16 };
// These reasons fill the low bits of an error code; SocErrorCode adds the module and the level. A
// bare reason is positive, so it must not be returned from a call as it stands.
enum SOC_ERR_E {
  SOC_ERR_INVALID_DEVID = 1,
  SOC_ERR_INVALID_CHNID = 2,
  SOC_ERR_ILLEGAL_PARAM = 3,
  SOC_ERR_EXIST = 4,
  SOC_ERR_UNEXIST = 5,
  SOC_ERR_NULL_PTR = 6,
  SOC_ERR_NOT_CONFIG = 7,
  SOC_ERR_NOT_SUPPORT = 8,
  SOC_ERR_NOT_PERM = 9,
  SOC_ERR_NOMEM = 12,
  SOC_ERR_BUF_EMPTY = 14,
  SOC_ERR_SYS_NOTREADY = 16,
  SOC_ERR_BUSY = 18,
};
// Example: module 8 (VENC) with reason 14 (buffer empty) gives 0xA008400E. The top bit is set, so
// as a signed HI_S32 each code is negative and cannot be mistaken for HI_SUCCESS. Being constexpr,
// it can also serve as a case label.
constexpr HI_S32 SocErrorCode(int module, int reason) {
  return static_cast<HI_S32>(0xA0000000u | (static_cast<HI_U32>(module) << 16) | (2u << 13) | static_cast<HI_U32>(reason));
}

// ---------------------------------------------------------------- common

struct SIZE_S {
  HI_U32 u32Width, u32Height;
};
// The corner is signed but the size is unsigned, so an expression such as s32X + u32Width is
// computed unsigned; a negative corner needs a cast before it is compared.
struct RECT_S {
  HI_S32 s32X, s32Y;
  HI_U32 u32Width, u32Height;
};

enum VIDEO_NORM_E { VIDEO_ENCODING_MODE_PAL = 0, VIDEO_ENCODING_MODE_NTSC, VIDEO_ENCODING_MODE_AUTO };
enum PIXEL_FORMAT_E {
  PIXEL_FORMAT_YUV_SEMIPLANAR_422 = 0,
  PIXEL_FORMAT_YUV_SEMIPLANAR_420,
  PIXEL_FORMAT_YUV_400,
  PIXEL_FORMAT_RGB_BAYER,
};
enum COMPRESS_MODE_E { COMPRESS_MODE_NONE = 0, COMPRESS_MODE_SEG };
enum WDR_MODE_E { WDR_MODE_NONE = 0, WDR_MODE_BUILT_IN, WDR_MODE_2To1_LINE, WDR_MODE_BUTT };
enum ROTATE_E { ROTATE_NONE = 0, ROTATE_90, ROTATE_180, ROTATE_270 };

// Names one end of a data path by module, device and channel. Binding takes a source and a
// destination of this type, and unbinding takes the same two again, so whoever binds must be able
// to rebuild the pair.
struct MPP_CHN_S {
  MOD_ID_E enModId;
  HI_S32 s32DevId;
  HI_S32 s32ChnId;
};

// ---------------------------------------------------------------- system and pools

constexpr int VB_MAX_COMM_POOLS = 16;
// A pool takes u32BlkSize x u32BlkCnt bytes. Like the other plain records here it has no default
// values, so a local variable must be zeroed first or the pool entries not filled in hold leftover
// data.
struct VB_CONF_S {
  HI_U32 u32MaxPoolCnt;
  struct {
    HI_U32 u32BlkSize;
    HI_U32 u32BlkCnt;
  } astCommPool[VB_MAX_COMM_POOLS];
};
struct MPP_SYS_CONF_S {
  HI_U32 u32AlignWidth;
};
enum VI_VPSS_MODE_E { VI_OFFLINE_VPSS_OFFLINE = 0, VI_OFFLINE_VPSS_ONLINE, VI_ONLINE_VPSS_OFFLINE, VI_ONLINE_VPSS_ONLINE };

// The usual order is to leave the old state with SYS_Exit and then VB_Exit, set the pools before
// VB_Init, and set the alignment before SYS_Init. The pools come first because the modules started
// later take their frame buffers from them.
HI_S32 HI_MPI_SYS_Exit();
HI_S32 HI_MPI_VB_Exit();
HI_S32 HI_MPI_VB_SetConf(const VB_CONF_S* conf);
HI_S32 HI_MPI_VB_Init();
HI_S32 HI_MPI_SYS_SetConf(const MPP_SYS_CONF_S* conf);
HI_S32 HI_MPI_SYS_Init();
HI_S32 HI_MPI_SYS_Bind(const MPP_CHN_S* src, const MPP_CHN_S* dest);
HI_S32 HI_MPI_SYS_UnBind(const MPP_CHN_S* src, const MPP_CHN_S* dest);
HI_S32 HI_MPI_SYS_GetViVpssMode(VI_VPSS_MODE_E* mode);
// Maps `size` bytes of physical memory from `physAddr` (any address; the
// mapping covers whole pages); null on failure. Registers reached through it
// are read and written with torvsys::RegRead / RegWrite.
void* HI_MPI_SYS_Mmap(HI_U32 physAddr, HI_U32 size);
// Needs the size again as well as the address, so the caller must keep both from the matching
// HI_MPI_SYS_Mmap.
HI_S32 HI_MPI_SYS_Munmap(void* virtAddr, HI_U32 size);
// The register value comes back through the pointer and the return value is only the status, so a
// register that happens to hold an error-like number is not confused with a failed read.
HI_S32 HI_MPI_SYS_GetReg(HI_U32 physAddr, HI_U32* value);
HI_S32 HI_MPI_SYS_SetReg(HI_U32 physAddr, HI_U32 value);

// ---------------------------------------------------------------- LVDS receiver ("/dev/hi_mipi")

constexpr int LVDS_LANE_NUM = 12;
constexpr int WDR_VC_NUM = 4;
constexpr int SYNC_CODE_NUM = 4;
enum input_mode_t { INPUT_MODE_MIPI = 0, INPUT_MODE_SUBLVDS, INPUT_MODE_LVDS, INPUT_MODE_HISPI, INPUT_MODE_CMOS };
enum phy_clk_share_e { PHY_CLK_SHARE_NONE = 0, PHY_CLK_SHARE_PHY0 };
// Counts from 1, unlike the enums around it, so a zeroed attribute record holds no valid data type
// and the field must be set explicitly.
enum raw_data_type_e { RAW_DATA_8BIT = 1, RAW_DATA_10BIT, RAW_DATA_12BIT, RAW_DATA_14BIT };
enum lvds_sync_mode_e { LVDS_SYNC_MODE_SOF = 0, LVDS_SYNC_MODE_SAV };
enum lvds_vsync_type_e { LVDS_VSYNC_NORMAL = 0, LVDS_VSYNC_SHARE, LVDS_VSYNC_HCONNECT };
enum lvds_fid_type_e { LVDS_FID_NONE = 0, LVDS_FID_IN_SAV, LVDS_FID_IN_DATA };
enum lvds_bit_endian { LVDS_ENDIAN_LITTLE = 0, LVDS_ENDIAN_BIG };

struct img_rect_t {
  HI_S32 x, y;
  HI_U32 width, height;
};
struct lvds_vsync_attr_t {
  lvds_vsync_type_e sync_type;
  HI_U16 hblank1, hblank2;
};
struct lvds_fid_attr_t {
  lvds_fid_type_e fid_type;
  HI_BOOL output_fil;
};
// The sync codes are indexed by lane, then virtual channel, then code: 12 x 4 x 4 = 192 values of
// 16 bits. The two endian fields are separate because pixel data and sync codes can differ in bit
// order.
struct lvds_dev_attr_t {
  img_rect_t img_size;
  raw_data_type_e raw_data_type;
  WDR_MODE_E wdr_mode;
  lvds_sync_mode_e sync_mode;
  lvds_vsync_attr_t vsync_type;
  lvds_fid_attr_t fid_type;
  lvds_bit_endian data_endian;
  lvds_bit_endian sync_code_endian;
  short lane_id[LVDS_LANE_NUM];
  unsigned short sync_code[LVDS_LANE_NUM][WDR_VC_NUM][SYNC_CODE_NUM];
};
// The size of this record is part of the request number HI_MIPI_SET_DEV_ATTR, so adding or
// resizing a field changes the number too. With four-byte enums the record takes 472 (0x1D8)
// bytes, which makes the request 0x41D86D01. Both sides of the ioctl must be built with the same
// layout.
struct combo_dev_attr_t {
  HI_U32 devno;
  input_mode_t input_mode;
  phy_clk_share_e phy_clk_share;
  lvds_dev_attr_t lvds_attr;
};
// Request of the receiver device: set the attributes of a combo device.
constexpr unsigned long HI_MIPI_SET_DEV_ATTR = 0x40000000ul | (sizeof(combo_dev_attr_t) << 16) | ('m' << 8) | 0x01;

// ---------------------------------------------------------------- video input

typedef HI_S32 VI_DEV;
// VI_DEV and VI_CHN are the same integer type, so the compiler does not notice a device number
// passed where a channel belongs.
typedef HI_S32 VI_CHN;
// Numbered differently from input_mode_t, although both describe the same sensor link: LVDS is 2
// there and 4 here. Set each by name and never cast one to the other.
enum VI_INTF_MODE_E { VI_MODE_BT656 = 0, VI_MODE_BT1120, VI_MODE_DIGITAL_CAMERA, VI_MODE_MIPI, VI_MODE_LVDS, VI_MODE_HISPI };
enum VI_WORK_MODE_E { VI_WORK_MODE_1Multiplex = 0, VI_WORK_MODE_2Multiplex, VI_WORK_MODE_4Multiplex };
enum VI_SCAN_MODE_E { VI_SCAN_INTERLACED = 0, VI_SCAN_PROGRESSIVE };
enum VI_DATA_YUV_SEQ_E { VI_INPUT_DATA_VUVU = 0, VI_INPUT_DATA_UVUV, VI_INPUT_DATA_UYVY, VI_INPUT_DATA_VYUY, VI_INPUT_DATA_YUYV, VI_INPUT_DATA_YVYU };
enum VI_VSYNC_E { VI_VSYNC_FIELD = 0, VI_VSYNC_PULSE };
enum VI_VSYNC_NEG_E { VI_VSYNC_NEG_HIGH = 0, VI_VSYNC_NEG_LOW };
enum VI_HSYNC_E { VI_HSYNC_VALID_SINGNAL = 0, VI_HSYNC_PULSE };
enum VI_HSYNC_NEG_E { VI_HSYNC_NEG_HIGH = 0, VI_HSYNC_NEG_LOW };
enum VI_VSYNC_VALID_E { VI_VSYNC_NORM_PULSE = 0, VI_VSYNC_VALID_SINGAL };
enum VI_VSYNC_VALID_NEG_E { VI_VSYNC_VALID_NEG_HIGH = 0, VI_VSYNC_VALID_NEG_LOW };
enum VI_DATA_PATH_E { VI_PATH_BYPASS = 0, VI_PATH_ISP, VI_PATH_RAW };
enum VI_DATA_TYPE_E { VI_DATA_TYPE_YUV = 0, VI_DATA_TYPE_RGB };
enum VI_CAPSEL_E { VI_CAPSEL_TOP = 0, VI_CAPSEL_BOTTOM, VI_CAPSEL_BOTH };
enum VI_CSC_TYPE_E { VI_CSC_TYPE_601 = 0, VI_CSC_TYPE_709 };

struct VI_TIMING_BLANK_S {
  HI_U32 u32HsyncHfb, u32HsyncAct, u32HsyncHbb;
  HI_U32 u32VsyncVfb, u32VsyncVact, u32VsyncVbb;
  HI_U32 u32VsyncVbfb, u32VsyncVbact, u32VsyncVbbb;
};
struct VI_SYNC_CFG_S {
  VI_VSYNC_E enVsync;
  VI_VSYNC_NEG_E enVsyncNeg;
  VI_HSYNC_E enHsync;
  VI_HSYNC_NEG_E enHsyncNeg;
  VI_VSYNC_VALID_E enVsyncValid;
  VI_VSYNC_VALID_NEG_E enVsyncValidNeg;
  VI_TIMING_BLANK_S stTimingBlank;
};
// Describes the whole input of a device: interface, sync timing, data path and the window taken
// from the sensor. The interface mode has to agree with the input_mode given to the LVDS receiver,
// which is set up separately.
struct VI_DEV_ATTR_S {
  VI_INTF_MODE_E enIntfMode;
  VI_WORK_MODE_E enWorkMode;
  HI_U32 au32CompMask[2];
  VI_SCAN_MODE_E enScanMode;
  HI_S32 s32AdChnId[4];
  VI_DATA_YUV_SEQ_E enDataSeq;
  VI_SYNC_CFG_S stSynCfg;
  VI_DATA_PATH_E enDataPath;
  VI_DATA_TYPE_E enInputDataType;
  HI_BOOL bDataRev;
  RECT_S stDevRect;
};
struct VI_WDR_ATTR_S {
  WDR_MODE_E enWDRMode;
  HI_BOOL bCompress;
};
// stCapRect is the part cut out of the device's picture and stDestSize the size delivered from it,
// so a change of crop usually means looking at both.
struct VI_CHN_ATTR_S {
  RECT_S stCapRect;
  SIZE_S stDestSize;
  VI_CAPSEL_E enCapSel;
  PIXEL_FORMAT_E enPixFormat;
  COMPRESS_MODE_E enCompressMode;
  HI_BOOL bMirror;
  HI_BOOL bFlip;
  HI_S32 s32SrcFrameRate;
  HI_S32 s32DstFrameRate;
};
struct VI_DCI_PARAM_S {
  HI_BOOL bEnable;
  HI_U32 u32BlackGain, u32ContrastGain, u32LightGain;
};
struct VI_CSC_ATTR_S {
  VI_CSC_TYPE_E enViCscType;
  HI_U32 u32LumaVal, u32ContrVal, u32HueVal, u32SatuVal;
};

// The usual order is to set the device attributes and WDR mode before enabling the device, then
// set the channel attributes before enabling the channel. Shutting down goes the other way,
// channel first, so that no channel is left running on a stopped device.
HI_S32 HI_MPI_VI_SetDevAttr(VI_DEV dev, const VI_DEV_ATTR_S* attr);
HI_S32 HI_MPI_VI_SetWDRAttr(VI_DEV dev, const VI_WDR_ATTR_S* attr);
HI_S32 HI_MPI_VI_EnableDev(VI_DEV dev);
HI_S32 HI_MPI_VI_DisableDev(VI_DEV dev);
HI_S32 HI_MPI_VI_SetChnAttr(VI_CHN chn, const VI_CHN_ATTR_S* attr);
HI_S32 HI_MPI_VI_GetChnAttr(VI_CHN chn, VI_CHN_ATTR_S* attr);
HI_S32 HI_MPI_VI_SetRotate(VI_CHN chn, ROTATE_E rotate);
HI_S32 HI_MPI_VI_EnableChn(VI_CHN chn);
HI_S32 HI_MPI_VI_DisableChn(VI_CHN chn);
// The set calls for contrast and colour take the whole record. To change one value, read the
// record, alter the field and write it back; otherwise the other settings are overwritten with
// whatever the record held.
HI_S32 HI_MPI_VI_GetDCIParam(VI_DEV dev, VI_DCI_PARAM_S* param);
HI_S32 HI_MPI_VI_SetDCIParam(VI_DEV dev, const VI_DCI_PARAM_S* param);
HI_S32 HI_MPI_VI_GetCSCAttr(VI_DEV dev, VI_CSC_ATTR_S* attr);
HI_S32 HI_MPI_VI_SetCSCAttr(VI_DEV dev, const VI_CSC_ATTR_S* attr);

// Raw Bayer dump of a device through its dump channel (channel 17 for device 0):
// a frame of 16-bit samples (the 10-bit value in the top bits) at a physical
// address, read through "/dev/mem".
constexpr VI_CHN VI_DUMP_CHN_OF_DEV0 = 17;
// Row y of a plane starts at u32PhyAddr + y x u32Stride; the stride may exceed the width in bytes,
// so do not compute rows from the width. In a Bayer dump sample the 10-bit value is found by
// shifting right by 6: 0xFFC0 gives 1023.
struct VIDEO_FRAME_S {
  HI_U32 u32Width, u32Height;
  PIXEL_FORMAT_E enPixelFormat;
  HI_U32 u32PhyAddr[3];
  void* pVirAddr[3];
  HI_U32 u32Stride[3];
  HI_U64 u64pts;
};
struct VIDEO_FRAME_INFO_S {
  VIDEO_FRAME_S stVFrame;
  HI_U32 u32PoolId;
};
// A dump normally runs as enable, set the frame depth, get a frame, read it, release it, disable.
// The depth is the number of frames kept for the program to fetch.
HI_S32 HI_MPI_VI_EnableBayerDump(VI_DEV dev);
HI_S32 HI_MPI_VI_DisableBayerDump(VI_DEV dev);
HI_S32 HI_MPI_VI_SetFrameDepth(VI_CHN chn, HI_U32 depth);
HI_S32 HI_MPI_VI_GetFrame(VI_CHN chn, VIDEO_FRAME_INFO_S* frame, HI_S32 milliSec);
// Hands the buffer back to its pool, so copy the samples out first. Pass the record that
// HI_MPI_VI_GetFrame filled in, and release on the error paths as well, since each held frame
// leaves one buffer fewer for capture.
HI_S32 HI_MPI_VI_ReleaseFrame(VI_CHN chn, const VIDEO_FRAME_INFO_S* frame);

// ---------------------------------------------------------------- ISP

typedef HI_S32 ISP_DEV;
enum ISP_BAYER_FORMAT_E { BAYER_RGGB = 0, BAYER_GRBG, BAYER_GBRG, BAYER_BGGR };
struct ISP_WDR_MODE_S {
  WDR_MODE_E enWDRMode;
};
struct ISP_PUB_ATTR_S {
  RECT_S stWndRect;
  HI_FLOAT f32FrameRate;
  ISP_BAYER_FORMAT_E enBayer;
};
// The id and name together identify a library, so the same pair must be used when registering it
// and when attaching the sensor callbacks to it. The name has room for 19 characters and the
// ending zero.
struct ALG_LIB_S {
  HI_S32 s32Id;
  HI_CHAR acLibName[20];
};
// Register layout of the ISP for the tuning-file parser: four address and size pairs.
struct ISP_REG_ATTR_S {
  HI_U32 u32IspRegAddr, u32IspRegSize;
  HI_U32 u32IspExtRegAddr, u32IspExtRegSize;
  HI_U32 u32AeExtRegAddr, u32AeExtRegSize;
  HI_U32 u32AwbExtRegAddr, u32AwbExtRegSize;
};
enum ISP_OP_TYPE_E { OP_TYPE_AUTO = 0, OP_TYPE_MANUAL };

// stManual belongs to OP_TYPE_MANUAL. To fix the noise threshold, set enOpType as well as the
// value; in automatic mode the ISP chooses its own.
struct ISP_NR_ATTR_S {
  HI_BOOL bEnable;
  ISP_OP_TYPE_E enOpType;
  struct {
    HI_U8 u8Thresh;
    HI_U8 u8ThreshLong;
  } stManual;
};
struct ISP_BAYER_SHARPEN_MANUAL_S {
  HI_U8 u8SharpenD;
  HI_U8 u8SharpenUd;
  HI_U16 u16LumaThd;
};
struct ISP_BAYER_SHARPEN_EXTRA_S {
  HI_U8 u8SharpenHF;
  HI_U8 u8SharpenMF;
  HI_U8 u8SharpenLF;
  HI_U8 u8SadAmplifier;
};
struct ISP_BAYER_SHARPEN_ATTR_S {
  HI_BOOL bEnable;
  ISP_OP_TYPE_E enOpType;
  ISP_BAYER_SHARPEN_MANUAL_S stManual;
  ISP_BAYER_SHARPEN_EXTRA_S stManualExtra;
};
// The four luma thresholds and four weights go together by index, so change them as pairs.
struct ISP_YUV_SHARPEN_MANUAL_S {
  HI_BOOL bEnLowLumaShoot;
  HI_U8 u8TextureSt, u8EdgeSt, u8OverShoot, u8UnderShoot;
  HI_U8 u8TextureThd, u8EdgeThd, u8JagCtrl, u8SaltCtrl, u8PepperCtrl, u8DetailCtrl;
  HI_U8 au8LumaThd[4];
  HI_U8 au8LumaWgt[4];
};
struct ISP_YUV_SHARPEN_ATTR_S {
  HI_BOOL bEnable;
  ISP_OP_TYPE_E enOpType;
  ISP_YUV_SHARPEN_MANUAL_S stManual;
};

// Memory, WDR mode and public attributes are set before HI_MPI_ISP_Init. The sensor and the
// exposure and white-balance libraries must be registered by then too, because Init calls back
// into the sensor.
HI_S32 HI_MPI_ISP_MemInit(ISP_DEV dev);
HI_S32 HI_MPI_ISP_SetWDRMode(ISP_DEV dev, const ISP_WDR_MODE_S* mode);
HI_S32 HI_MPI_ISP_GetWDRMode(ISP_DEV dev, ISP_WDR_MODE_S* mode);
HI_S32 HI_MPI_ISP_SetPubAttr(ISP_DEV dev, const ISP_PUB_ATTR_S* attr);
// Asks the registered sensor for its set-up and defaults.
HI_S32 HI_MPI_ISP_Init(ISP_DEV dev);
// The ISP's frame loop; returns when HI_MPI_ISP_Exit is called.
HI_S32 HI_MPI_ISP_Run(ISP_DEV dev);
// Has to come from a thread other than the one inside HI_MPI_ISP_Run, which is blocked in its loop
// until this call. Join that thread before tearing down what the loop uses.
HI_S32 HI_MPI_ISP_Exit(ISP_DEV dev);
// Supplies the record that HI_PQ_BIN_Init takes, so it comes before the parser is set up.
HI_S32 HI_MPI_ISP_GetISPRegAttr(ISP_DEV dev, ISP_REG_ATTR_S* attr);
HI_S32 HI_MPI_ISP_GetNRAttr(ISP_DEV dev, ISP_NR_ATTR_S* attr);
HI_S32 HI_MPI_ISP_SetNRAttr(ISP_DEV dev, const ISP_NR_ATTR_S* attr);
HI_S32 HI_MPI_ISP_GetBayerSharpenAttr(ISP_DEV dev, ISP_BAYER_SHARPEN_ATTR_S* attr);
HI_S32 HI_MPI_ISP_SetBayerSharpenAttr(ISP_DEV dev, const ISP_BAYER_SHARPEN_ATTR_S* attr);
HI_S32 HI_MPI_ISP_GetYuvSharpenAttr(ISP_DEV dev, ISP_YUV_SHARPEN_ATTR_S* attr);
HI_S32 HI_MPI_ISP_SetYuvSharpenAttr(ISP_DEV dev, const ISP_YUV_SHARPEN_ATTR_S* attr);

HI_S32 HI_MPI_AE_Register(ISP_DEV dev, const ALG_LIB_S* lib);
HI_S32 HI_MPI_AWB_Register(ISP_DEV dev, const ALG_LIB_S* lib);
HI_S32 HI_MPI_AF_Register(ISP_DEV dev, const ALG_LIB_S* lib);

// The ISP tuning-file parser.
HI_S32 HI_PQ_BIN_Init(HI_U32 chipId, const ISP_REG_ATTR_S* regs);
// Takes no handle: the parser works on the chip and registers given earlier to HI_PQ_BIN_Init,
// which must therefore have succeeded first. The length is in bytes.
HI_S32 HI_PQ_BIN_ParseBinData(const HI_U8* data, HI_U32 length);

// ---------------------------------------------------------------- sensor callbacks

typedef HI_S32 SENSOR_ID;
struct ISP_SNS_ATTR_INFO_S {
  SENSOR_ID eSensorId;
};

struct ISP_CMOS_SENSOR_IMAGE_MODE_S {
  HI_U16 u16Width;
  HI_U16 u16Height;
  HI_FLOAT f32Fps;
};
// Holds one black level for each of the four positions of the Bayer pattern.
struct ISP_CMOS_BLACK_LEVEL_S {
  HI_BOOL bUpdate;
  HI_U16 au16BlackLevel[4];
};
// The ISP's default tables from the sensor (sizes in bytes as the ISP takes them).
struct ISP_CMOS_DEFAULT_S {
  HI_U8 au8Agc[52];
  HI_U8 au8Noise[260];
  HI_U8 au8Demosaic[24];
  HI_U16 au16Gamma[260];
  HI_U8 au8RadialShading[800];
  HI_U8 au8BayerSharpen[120];
  HI_U8 au8YuvSharpen[356];
  // Fills the record up to the size the ISP expects: the tables above take 2132 bytes, with the
  // 260 gamma entries counting 520, which leaves 13556. A table that grows must be matched by a
  // larger subtraction here, or the assertion below stops the build.
  HI_U8 au8Reserved[15688 - 52 - 260 - 24 - 520 - 800 - 120 - 356];
};
static_assert(sizeof(ISP_CMOS_DEFAULT_S) == 15688, "ISP default record");

constexpr int ISP_MAX_SNS_REGS = 32;
enum ISP_SNS_TYPE_E { ISP_SNS_I2C_TYPE = 0, ISP_SNS_SSP_TYPE };
// One register write for the sensor. bUpdate marks entries whose value changed, and u8DelayFrmNum
// holds a write back by that many frames so that settings with different delays, such as shutter
// and gain, take effect on the same picture.
struct ISP_SNS_REG_S {
  HI_BOOL bUpdate;
  HI_U8 u8DelayFrmNum;
  HI_U32 u32RegAddr;
  HI_U32 u32Data;
};
// Only the first u32RegNum entries of astRegs count, and the sensor must keep that number at or
// below ISP_MAX_SNS_REGS (32).
struct ISP_SNS_REGS_INFO_S {
  ISP_SNS_TYPE_E enSnsType;
  HI_U32 u32RegNum;
  HI_U8 u8Cfg2ValidDelayMax;
  ISP_SNS_REG_S astRegs[ISP_MAX_SNS_REGS];
};

// The ISP drives the sensor through these pointers. None of them receives a device number or a
// context pointer, so a sensor driver has to keep its state in static or global variables, and two
// sensors sharing the same functions would share that state.
struct ISP_SENSOR_EXP_FUNC_S {
  HI_VOID (*pfn_cmos_sensor_init)();
  HI_VOID (*pfn_cmos_sensor_exit)();
  HI_VOID (*pfn_cmos_sensor_global_init)();
  HI_S32 (*pfn_cmos_set_image_mode)(ISP_CMOS_SENSOR_IMAGE_MODE_S* mode);
  HI_VOID (*pfn_cmos_set_wdr_mode)(HI_U8 mode);
  HI_U32 (*pfn_cmos_get_isp_default)(ISP_CMOS_DEFAULT_S* def);
  HI_U32 (*pfn_cmos_get_isp_black_level)(ISP_CMOS_BLACK_LEVEL_S* black);
  HI_U32 (*pfn_cmos_get_sns_reg_info)(ISP_SNS_REGS_INFO_S* regs);
  HI_VOID (*pfn_cmos_set_pixel_detect)(HI_BOOL enable);
};
struct ISP_SENSOR_REGISTER_S {
  ISP_SENSOR_EXP_FUNC_S stSnsExp;
};

struct AE_ACCURACY_S {
  HI_U32 enAccuType;  // 0 table, 1 linear
  HI_FLOAT f32Accuracy;
};
// Exposure limits in sensor lines. A sensor with 1125 lines per frame at 30 frames a second has
// 1125 x 30 / 2 = 16875 lines per 500 ms, so this figure must be worked out again when the line
// rate changes. u32FullLines is the frame length in force, while u32FullLinesStd is the length at
// the normal rate.
struct AE_SENSOR_DEFAULT_S {
  HI_U32 u32LinesPer500ms;
  HI_U32 u32FullLinesStd;
  HI_U32 u32FullLines;
  HI_U32 u32MaxIntTime;
  HI_U32 u32MinIntTime;
  HI_U32 u32MaxAgain, u32MinAgain;
  HI_U32 u32MaxDgain, u32MinDgain;
  AE_ACCURACY_S stAgainAccu, stDgainAccu, stIntTimeAccu;
  HI_FLOAT f32Fps;
  HI_FLOAT f32Offset;  // the mode's integration-time offset
};
// Example: a gain of 1.5 is stored as 1536 and a gain of 2 as 2048.
struct AE_SENSOR_GAININFO_S {
  HI_U32 u32SnsTimes;  // gain applied, 1024 = 1x
  HI_U32 u32GainDb;    // the sensor's code for it
};
// The exposure library asks for limits once, then sends new integration times and gains as the
// light changes. The frame-rate callbacks also get the limits record, because a longer or shorter
// frame changes the longest possible exposure.
struct AE_SENSOR_EXP_FUNC_S {
  HI_S32 (*pfn_cmos_get_ae_default)(AE_SENSOR_DEFAULT_S* def);
  HI_VOID (*pfn_cmos_fps_set)(HI_FLOAT fps, AE_SENSOR_DEFAULT_S* def);
  HI_VOID (*pfn_cmos_slow_framerate_set)(HI_U32 fullLines, AE_SENSOR_DEFAULT_S* def);
  HI_VOID (*pfn_cmos_inttime_update)(HI_U32 intTime);
  HI_VOID (*pfn_cmos_gains_update)(HI_U32 again, HI_U32 dgain);
  // Both arguments of the two table callbacks are pointers: the wanted linear gain comes in, and
  // the sensor writes back the nearest gain it can really apply together with its code.
  HI_VOID (*pfn_cmos_again_calc_table)(HI_U32* againLinear, HI_U32* againDb);
  HI_VOID (*pfn_cmos_dgain_calc_table)(HI_U32* dgainLinear, HI_U32* dgainDb);
};
struct AE_SENSOR_REGISTER_S {
  AE_SENSOR_EXP_FUNC_S stSnsExp;
};

// Three 3 x 3 colour matrices, each behind the colour temperature it was made for, from high to
// low. Each takes 2 + 18 bytes, hence the 60 asserted below.
struct AWB_CCM_S {
  HI_U16 u16HighColorTemp;
  HI_U16 au16HighCCM[9];
  HI_U16 u16MidColorTemp;
  HI_U16 au16MidCCM[9];
  HI_U16 u16LowColorTemp;
  HI_U16 au16LowCCM[9];
};
static_assert(sizeof(AWB_CCM_S) == 60, "colour-correction record");
struct AWB_AGC_TABLE_S {
  HI_BOOL bValid;
  HI_U8 au8Saturation[16];
};
static_assert(sizeof(AWB_AGC_TABLE_S) == 20, "AWB AGC table");
struct AWB_SENSOR_DEFAULT_S {
  HI_U16 u16WbRefTemp;
  HI_U16 au16GainOffset[4];
  HI_S32 as32WbPara[6];
  AWB_AGC_TABLE_S stAgcTbl;
  AWB_CCM_S stCcm;
};
struct AWB_SENSOR_EXP_FUNC_S {
  HI_S32 (*pfn_cmos_get_awb_default)(AWB_SENSOR_DEFAULT_S* def);
};
struct AWB_SENSOR_REGISTER_S {
  AWB_SENSOR_EXP_FUNC_S stSnsExp;
};

// The sensor registers three times, with the ISP, the exposure library and the white-balance
// library. Use the same SENSOR_ID in all three so that they refer to one sensor.
HI_S32 HI_MPI_ISP_SensorRegCallBack(ISP_DEV dev, SENSOR_ID id, const ISP_SENSOR_REGISTER_S* reg);
HI_S32 HI_MPI_AE_SensorRegCallBack(ISP_DEV dev, const ALG_LIB_S* lib, SENSOR_ID id, const AE_SENSOR_REGISTER_S* reg);
HI_S32 HI_MPI_AWB_SensorRegCallBack(ISP_DEV dev, const ALG_LIB_S* lib, SENSOR_ID id, const AWB_SENSOR_REGISTER_S* reg);

// ---------------------------------------------------------------- VPSS

typedef HI_S32 VPSS_GRP;
typedef HI_S32 VPSS_CHN;
constexpr int VPSS_MAX_GRP_NUM = 32;
constexpr int VPSS_MAX_PHY_CHN_NUM = 4;
// The first four channel numbers, 0 to 3, are physical; 4 to 11 are extended channels, which take
// their picture from a physical one.
constexpr int VPSS_MAX_CHN_NUM = 12;
enum VPSS_DIE_MODE_E { VPSS_DIE_MODE_AUTO = 0, VPSS_DIE_MODE_NODIE, VPSS_DIE_MODE_DIE };
enum VPSS_CHN_MODE_E { VPSS_CHN_MODE_AUTO = 0, VPSS_CHN_MODE_USER };
struct VPSS_GRP_ATTR_S {
  HI_U32 u32MaxW, u32MaxH;
  PIXEL_FORMAT_E enPixFmt;
  HI_BOOL bNrEn, bIeEn, bDciEn, bHistEn, bEsEn;
  VPSS_DIE_MODE_E enDieMode;
};
struct VPSS_CHN_ATTR_S {
  HI_BOOL bSpEn, bBorderEn, bMirror, bFlip;
  HI_S32 s32SrcFrameRate, s32DstFrameRate;
};
// The width and height here are meant for VPSS_CHN_MODE_USER, where the program chooses the output
// size itself.
struct VPSS_CHN_MODE_S {
  VPSS_CHN_MODE_E enChnMode;
  HI_U32 u32Width, u32Height;
  HI_BOOL bDouble;
  PIXEL_FORMAT_E enPixelFormat;
  COMPRESS_MODE_E enCompressMode;
};
// s32BindChn names the physical channel that feeds this one, so it must lie in 0 to 3 and that
// channel has to be running for pictures to arrive.
struct VPSS_EXT_CHN_ATTR_S {
  HI_S32 s32BindChn;
  HI_U32 u32Width, u32Height;
  HI_S32 s32SrcFrameRate, s32DstFrameRate;
  PIXEL_FORMAT_E enPixelFormat;
  COMPRESS_MODE_E enCompressMode;
};
// Create the group, set up and enable its channels, then start it. Take it down in reverse: stop
// the group, disable the channels, destroy it.
HI_S32 HI_MPI_VPSS_CreateGrp(VPSS_GRP grp, const VPSS_GRP_ATTR_S* attr);
HI_S32 HI_MPI_VPSS_DestroyGrp(VPSS_GRP grp);
HI_S32 HI_MPI_VPSS_StartGrp(VPSS_GRP grp);
HI_S32 HI_MPI_VPSS_StopGrp(VPSS_GRP grp);
HI_S32 HI_MPI_VPSS_SetChnAttr(VPSS_GRP grp, VPSS_CHN chn, const VPSS_CHN_ATTR_S* attr);
HI_S32 HI_MPI_VPSS_SetExtChnAttr(VPSS_GRP grp, VPSS_CHN chn, const VPSS_EXT_CHN_ATTR_S* attr);
HI_S32 HI_MPI_VPSS_SetChnMode(VPSS_GRP grp, VPSS_CHN chn, const VPSS_CHN_MODE_S* mode);
HI_S32 HI_MPI_VPSS_EnableChn(VPSS_GRP grp, VPSS_CHN chn);
HI_S32 HI_MPI_VPSS_DisableChn(VPSS_GRP grp, VPSS_CHN chn);

// ---------------------------------------------------------------- VENC

typedef HI_S32 VENC_CHN;
constexpr int VENC_MAX_CHN_NUM = 16;
// The values are codes with gaps between them, not a running count, so they cannot index a table.
enum PAYLOAD_TYPE_E { PT_H264 = 96, PT_H265 = 265, PT_JPEG = 26, PT_MJPEG = 1002 };
// The encoder is created for the maximum size, and the picture size must stay within it. bByFrame
// chooses whether a picture is handed out whole or in several packs, which affects how many packs
// a reader must expect.
struct VENC_ATTR_JPEG_S {
  HI_U32 u32MaxPicWidth, u32MaxPicHeight;
  HI_U32 u32BufSize;
  HI_BOOL bByFrame;
  HI_U32 u32PicWidth, u32PicHeight;
  HI_BOOL bSupportDCF;
};
struct VENC_CHN_ATTR_S {
  struct {
    PAYLOAD_TYPE_E enType;
    VENC_ATTR_JPEG_S stAttrJpege;
  } stVeAttr;
};
// Each table holds the 64 steps of an 8 x 8 block, one for brightness and one shared by both
// colour components. Read the parameters before changing the quality factor, so that the tables
// keep valid contents.
struct VENC_PARAM_JPEG_S {
  HI_U32 u32Qfactor;
  HI_U8 au8YQt[64];
  HI_U8 au8CbCrQt[64];
  HI_U32 u32MCUPerECS;
};
struct VENC_RECV_PIC_PARAM_S {
  HI_S32 s32RecvPicNum;  // -1: until stopped
};
// u32CurPacks tells how many VENC_PACK_S entries to provide before fetching the stream, so query
// first and allocate afterwards.
struct VENC_CHN_STAT_S {
  HI_U32 u32LeftPics;
  HI_U32 u32LeftStreamBytes;
  HI_U32 u32LeftStreamFrames;
  HI_U32 u32CurPacks;  // packs of the waiting frame
  HI_U32 u32LeftRecvPics;
  HI_U32 u32LeftEncPics;
};
// One pack of a stream: its bytes are pu8Addr[u32Offset .. u32Len).
struct VENC_PACK_S {
  HI_U32 u32PhyAddr;
  HI_U8* pu8Addr;
  HI_U32 u32Len;
  HI_U64 u64PTS;
  HI_BOOL bFrameEnd;
  HI_U32 u32Offset;
  HI_U32 u32DataNum;
  // With 8-byte pointers the fields above take 44 bytes, these 88 bring it to 132, and alignment
  // rounds the record up to the 136 asserted below. A new field has to be taken out of this space.
  HI_U8 au8Reserved[136 - 48];
};
static_assert(sizeof(VENC_PACK_S) == 136, "stream pack");
// pstPack points to an array that the caller provides and owns; the stream bytes its packs point
// to belong to the encoder. A pack with u32Offset 16 and u32Len 1000 carries 984 bytes, not 1000.
struct VENC_STREAM_S {
  VENC_PACK_S* pstPack;
  HI_U32 u32PackCount;
  HI_U32 u32Seq;
};
// Create the channel, then start receiving; stop receiving before destroying it. Starting is a
// separate step so that the JPEG parameters can be set in between.
HI_S32 HI_MPI_VENC_CreateChn(VENC_CHN chn, const VENC_CHN_ATTR_S* attr);
HI_S32 HI_MPI_VENC_DestroyChn(VENC_CHN chn);
HI_S32 HI_MPI_VENC_GetJpegParam(VENC_CHN chn, VENC_PARAM_JPEG_S* param);
HI_S32 HI_MPI_VENC_SetJpegParam(VENC_CHN chn, const VENC_PARAM_JPEG_S* param);
HI_S32 HI_MPI_VENC_StartRecvPicEx(VENC_CHN chn, const VENC_RECV_PIC_PARAM_S* param);
HI_S32 HI_MPI_VENC_StopRecvPic(VENC_CHN chn);
// A descriptor that polls readable while a frame of the channel waits.
HI_S32 HI_MPI_VENC_GetFd(VENC_CHN chn);
HI_S32 HI_MPI_VENC_Query(VENC_CHN chn, VENC_CHN_STAT_S* stat);
// milliSec: -1 blocks until a frame waits, 0 returns at once.
HI_S32 HI_MPI_VENC_GetStream(VENC_CHN chn, VENC_STREAM_S* stream, HI_S32 milliSec);
// Gives the stream buffer back to the encoder, after which the pack addresses must not be read.
// Pair it with each successful HI_MPI_VENC_GetStream, passing the same record, or the buffer fills
// up and encoding stalls.
HI_S32 HI_MPI_VENC_ReleaseStream(VENC_CHN chn, const VENC_STREAM_S* stream);
