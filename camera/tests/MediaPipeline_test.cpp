// The media chain: its start and tear-down order, each start step's failure,
// the pool block size, the ISP tuning file and the LVDS receiver attributes.
#include <gtest/gtest.h>

#include <fstream>

#include "camera/sample_comm.h"
#include "camera/tests/MediaChain.h"

namespace {

using Names = std::vector<std::string>;

// Flattens the phase lists in the order given and keeps repeats, so an expected call sequence can
// be put together from the constants below.
Names Join(std::initializer_list<Names> parts) {
  Names all;
  for (const Names& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Start-up opens with the same two exit calls that end the tear-down. A run that fails in
// HI_MPI_VB_Init therefore shows the pair twice, once at each end.
const Names kSysUp = {"HI_MPI_SYS_Exit", "HI_MPI_VB_Exit", "HI_MPI_VB_SetConf", "HI_MPI_VB_Init",
                      "HI_MPI_SYS_SetConf", "HI_MPI_SYS_Init"};
// The leading "ioctl" is the log name of the call that hands the LVDS receiver its attributes.
const Names kViUp = {"ioctl", "HI_MPI_ISP_SensorRegCallBack", "HI_MPI_AE_SensorRegCallBack",
                     "HI_MPI_AWB_SensorRegCallBack", "HI_MPI_AE_Register", "HI_MPI_AWB_Register", "HI_MPI_AF_Register",
                     "HI_MPI_ISP_MemInit", "HI_MPI_ISP_SetWDRMode", "HI_MPI_ISP_SetPubAttr", "HI_MPI_ISP_Init",
                     "HI_MPI_ISP_GetWDRMode", "HI_MPI_VI_SetDevAttr", "HI_MPI_VI_SetWDRAttr", "HI_MPI_VI_EnableDev",
                     "HI_MPI_VI_SetChnAttr", "HI_MPI_VI_EnableChn"};
// HI_PQ_BIN_ParseBinData is missing here because it is called only when a tuning file exists.
const Names kTuning = {"HI_MPI_ISP_GetISPRegAttr", "HI_PQ_BIN_Init"};
const Names kExtras = {"HI_MPI_VI_GetDCIParam", "HI_MPI_VI_SetDCIParam", "HI_MPI_VI_GetCSCAttr",
                       "HI_MPI_VI_SetCSCAttr"};
// The video input is bound to the group before any channel is set up. The two equal triples are
// the full-size and the half-size channel.
const Names kVpssUp = {"HI_MPI_VPSS_CreateGrp", "HI_MPI_VPSS_StartGrp", "HI_MPI_SYS_Bind",
                       "HI_MPI_VPSS_SetChnAttr", "HI_MPI_VPSS_SetChnMode", "HI_MPI_VPSS_EnableChn",
                       "HI_MPI_VPSS_SetChnAttr", "HI_MPI_VPSS_SetChnMode", "HI_MPI_VPSS_EnableChn"};
// Encoder 0 is created, given its quality and bound before encoder 1 is created. A failure in the
// first half therefore leaves no second encoder to destroy.
const Names kVencUp = {"HI_MPI_VENC_CreateChn", "HI_MPI_VENC_GetJpegParam", "HI_MPI_VENC_SetJpegParam",
                       "HI_MPI_SYS_Bind", "HI_MPI_VENC_CreateChn", "HI_MPI_VENC_GetJpegParam",
                       "HI_MPI_VENC_SetJpegParam", "HI_MPI_SYS_Bind"};
// Each encoder is unbound before it is stopped and destroyed. Encoder 0 goes first, so the reverse
// order holds between stages but not between the two encoders.
const Names kVencDown = {"HI_MPI_SYS_UnBind", "HI_MPI_VENC_StopRecvPic", "HI_MPI_VENC_DestroyChn",
                         "HI_MPI_SYS_UnBind", "HI_MPI_VENC_StopRecvPic", "HI_MPI_VENC_DestroyChn"};
// Both channels are disabled before the group loses its input, and only then does kGroupDown stop
// the group.
const Names kVpssChnDown = {"HI_MPI_VPSS_DisableChn", "HI_MPI_VPSS_DisableChn", "HI_MPI_SYS_UnBind"};
const Names kGroupDown = {"HI_MPI_VPSS_StopGrp", "HI_MPI_VPSS_DestroyGrp"};
const Names kViDown = {"HI_MPI_VI_DisableChn", "HI_MPI_VI_DisableDev", "HI_MPI_ISP_Exit"};
const Names kSysDown = {"HI_MPI_SYS_Exit", "HI_MPI_VB_Exit"};

using MediaPipelineTest = MediaChainTest;

// RunChain() asks for the quit only once the second encoder is bound, so a good run holds every
// start phase and the whole list can be compared for equality.
TEST_F(MediaPipelineTest, StartsAndTearsDownInOrder) {
  StartBoard();
  EXPECT_EQ(RunChain(), 0);
  EXPECT_EQ(CallNames(), Join({kSysUp, kViUp, kTuning, kExtras, kVpssUp, kVencUp, kVencDown, kVpssChnDown,
                               kGroupDown, kViDown, kSysDown}));
  // Every media call must have returned 0, the tear-down calls included. The "ioctl" lines lack
  // the HI_ prefix and are passed over.
  for (const std::string& line : soc::CallLog())
    if (line.rfind("HI_", 0) == 0) {
      EXPECT_NE(line.find("= 0x0"), std::string::npos) << line;
    }
  // The chain's settings as the media kit holds them.
  const VB_CONF_S pools = soc::PoolConf();
  EXPECT_EQ(pools.u32MaxPoolCnt, 128u);
  EXPECT_EQ(pools.astCommPool[0].u32BlkSize, 16352640u);
  EXPECT_EQ(pools.astCommPool[0].u32BlkCnt, 12u);
  const std::vector<std::string> log = soc::CallLog();
  // Compares whole log lines, so a changed argument or result fails the check as surely as a
  // missing call.
  auto has = [&log](const std::string& text) { return std::find(log.begin(), log.end(), text) != log.end(); };
  EXPECT_TRUE(has("HI_MPI_VI_SetChnAttr 0 3264x2448 mirror 1 flip 0 = 0x0"));
  EXPECT_TRUE(has("HI_MPI_ISP_SetPubAttr 0 3264x2448 30.0 bayer 3 = 0x0"));
  // The buffer is 3264 x 2448 x 2 = 15980544 bytes. The half-size encoder below gets the same
  // amount, not one scaled to its picture.
  EXPECT_TRUE(has("HI_MPI_VENC_CreateChn 0 type 26 3264x2448 max 3264x2448 buf 15980544 = 0x0"));
  EXPECT_TRUE(has("HI_MPI_VENC_CreateChn 1 type 26 1632x1224 max 1632x1224 buf 15980544 = 0x0"));
  EXPECT_TRUE(has("HI_MPI_VENC_SetJpegParam 0 q 95 = 0x0"));
  EXPECT_TRUE(has("HI_MPI_VENC_SetJpegParam 1 q 85 = 0x0"));
  EXPECT_TRUE(has("HI_MPI_VPSS_SetChnMode 0 1 1632x1224 = 0x0"));
  EXPECT_TRUE(has("HI_MPI_VI_SetDCIParam 0 enable 0 = 0x0"));
  EXPECT_TRUE(has("HI_MPI_VI_SetCSCAttr 0 type 0 = 0x0"));
}

// Each start step failing: its log line, no later step, and the tear-down of
// what was started, in reverse order.
TEST_F(MediaPipelineTest, EachFailingStepLogsAndTearsDownWhatStarted) {
  // `occurrence` says which call of that name fails: for HI_MPI_SYS_Bind, 1 joins the video input
  // to the group, 2 feeds encoder 0 and 3 feeds encoder 1. `tearDown` lists everything logged
  // after the failing call.
  struct Case {
    const char* call;
    int occurrence;
    const char* logLine;
    Names tearDown;
  };
  // Serves for either channel failing: both are disabled even when the second was never enabled.
  const Names fromVpssChannels = Join({kVpssChnDown, kGroupDown, kViDown, kSysDown});
  const Names fromEncoders = Join({kVencDown, fromVpssChannels});
  // An encoder never created fails to stop and is not destroyed.
  const Names noEncoder = {"HI_MPI_SYS_UnBind", "HI_MPI_VENC_StopRecvPic"};
  // An encoder that was created but whose bind failed is still unbound, then stopped and
  // destroyed.
  const Names oneEncoder = {"HI_MPI_SYS_UnBind", "HI_MPI_VENC_StopRecvPic", "HI_MPI_VENC_DestroyChn"};
  // The cases follow the start order. A video input failure up to HI_MPI_ISP_Init undoes nothing
  // of that stage, and a later one only exits the ISP, without disabling device or channel. From
  // the first encoder on, the tear-down visits both encoders, so creating encoder 1 in vain gives
  // `oneEncoder` followed by `noEncoder`.
  const std::vector<Case> cases = {
      {"HI_MPI_VB_Init", 1, "SAMPLE_COMM_SYS_Init error", kSysDown},
      {"HI_MIPI_SET_DEV_ATTR", 1, "SAMPLE_COMM_VI_StartVi error", kSysDown},
      {"HI_MPI_ISP_Init", 1, "SAMPLE_COMM_VI_StartVi error", kSysDown},
      {"HI_MPI_VI_EnableChn", 1, "SAMPLE_COMM_VI_StartVi error", Join({{"HI_MPI_ISP_Exit"}, kSysDown})},
      {"HI_MPI_VPSS_StartGrp", 1, "SAMPLE_COMM_VPSS_StartGroup error", Join({kViDown, kSysDown})},
      {"HI_MPI_SYS_Bind", 1, "SAMPLE_COMM_VI_BindVpss error", Join({kGroupDown, kViDown, kSysDown})},
      {"HI_MPI_VPSS_EnableChn", 1, "SAMPLE_COMM_VPSS_EnableChn error", fromVpssChannels},
      {"HI_MPI_VPSS_EnableChn", 2, "SAMPLE_COMM_VPSS_EnableChn error", fromVpssChannels},
      {"HI_MPI_VENC_CreateChn", 1, "SAMPLE_COMM_VENC_SnapStart_2 error",
       Join({noEncoder, noEncoder, fromVpssChannels})},
      {"HI_MPI_SYS_Bind", 2, "SAMPLE_COMM_VENC_BindVpss error", Join({oneEncoder, noEncoder, fromVpssChannels})},
      {"HI_MPI_VENC_CreateChn", 2, "SAMPLE_COMM_VENC_SnapStart error",
       Join({oneEncoder, noEncoder, fromVpssChannels})},
      {"HI_MPI_SYS_Bind", 3, "SAMPLE_COMM_VENC_BindVpss error", fromEncoders},
  };
  StartBoard();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.occurrence));
    // The reset empties the call log, otherwise the previous case's calls would count in this one
    // and a bind line left there could make ChainUp() true at once. The failure is armed after it.
    soc::Reset();
    soc::FailCall(c.call, c.occurrence, 0x1234);
    // The board is started once for all cases and its log keeps growing, so the counts are
    // compared with those taken just before the run.
    const int before = LogCount(c.logLine), lines = LogCount("SAMPLE_VENC_1080P_MJPEG_JPEG:");
    EXPECT_NE(RunChain(), 0);
    EXPECT_EQ(LogCount(c.logLine), before + 1) << Log();
    // Exactly one line from the chain per run: after the failing step, no further step may report
    // an error.
    EXPECT_EQ(LogCount("SAMPLE_VENC_1080P_MJPEG_JPEG:"), lines + 1) << Log();
    const Names names = CallNames();
    // Guards the iterator and index arithmetic below, which would run off the front of a short
    // list.
    ASSERT_GT(names.size(), c.tearDown.size());
    const Names tail(names.end() - static_cast<long>(c.tearDown.size()), names.end());
    EXPECT_EQ(tail, c.tearDown);
    // The call just before the tear-down. With HI_MPI_VB_Init failing there are 6 names and 2 of
    // tear-down, so index 6 - 2 - 1 = 3 is HI_MPI_VB_Init itself.
    const std::string failing = names[names.size() - c.tearDown.size() - 1];
    // This failure is armed under the name of the ioctl request, but CallNames() sees only
    // "ioctl".
    EXPECT_EQ(failing, std::string(c.call) == "HI_MIPI_SET_DEV_ATTR" ? "ioctl" : c.call);
  }
  // The second VPSS channel failing creates no encoder at all.
  soc::Reset();
  soc::FailCall("HI_MPI_VPSS_EnableChn", 2, 0x1234);
  RunChain();
  const Names names = CallNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "HI_MPI_VENC_CreateChn"), 0);
}

// A refusal comes back as 0xFFFFFFFF, the unsigned form of -1, so a caller must test for it before
// using the result as a size. Alignment 48, the size code PIC_BUTT and the Bayer pixel format are
// refused.
TEST_F(MediaPipelineTest, PoolBlockSizeAndItsRefusals) {
  EXPECT_EQ(SAMPLE_COMM_SYS_CalcPicVbBlkSize(VIDEO_ENCODING_MODE_AUTO, PIC_UHD4K, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 64),
            16352640u);
  // Two bytes per pixel plus 32 bytes for each line: 15980544 + 78336 = 16058880.
  EXPECT_EQ(SAMPLE_COMM_SYS_CalcPicVbBlkSize(VIDEO_ENCODING_MODE_AUTO, PIC_UHD4K, PIXEL_FORMAT_YUV_SEMIPLANAR_422, 16),
            3264u * 2448 * 2 + 32 * 2448);
  testing::internal::CaptureStdout();
  EXPECT_EQ(SAMPLE_COMM_SYS_CalcPicVbBlkSize(VIDEO_ENCODING_MODE_AUTO, PIC_UHD4K, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 48),
            0xFFFFFFFFu);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("system align width[48] input failed!\n"), std::string::npos);
  EXPECT_EQ(SAMPLE_COMM_SYS_CalcPicVbBlkSize(VIDEO_ENCODING_MODE_AUTO, PIC_BUTT, PIXEL_FORMAT_YUV_SEMIPLANAR_420, 64),
            0xFFFFFFFFu);
  EXPECT_EQ(SAMPLE_COMM_SYS_CalcPicVbBlkSize(VIDEO_ENCODING_MODE_AUTO, PIC_UHD4K, PIXEL_FORMAT_RGB_BAYER, 64),
            0xFFFFFFFFu);
  // Starts from a code other than the expected one, so an output left unwritten would show.
  PIC_SIZE_E code = PIC_QCIF;
  EXPECT_EQ(SAMPLE_COMM_VI_GetSizeBySensor(&code), 0);
  EXPECT_EQ(code, PIC_UHD4K);
  EXPECT_EQ(SAMPLE_COMM_VI_GetSizeBySensor(nullptr), -1);
  SIZE_S size{};
  EXPECT_EQ(SAMPLE_COMM_SYS_GetPicSize(VIDEO_ENCODING_MODE_AUTO, PIC_UHD4K, &size), 0);
  EXPECT_EQ(size.u32Width, 3264u);
  EXPECT_EQ(size.u32Height, 2448u);
}

TEST_F(MediaPipelineTest, TuningFileIsOptional) {
  // "-" stands for no file because an empty string is a case of its own: an empty file exists and
  // still reaches the parser. A null `fail` or `printed` means that nothing is made to fail or
  // that no text is checked.
  struct Case {
    const char* what;
    std::string content;  // "-": no file
    const char* fail;     // call made to fail
    const char* printed;
    int parsedBytes;
  };
  // The last two cases reach the same message by different ways. The empty file is refused with
  // the parser's own code, while "abc" fails only through the injected 0x1234. Neither counts any
  // bytes as parsed.
  const std::vector<Case> cases = {
      {"no file", "-", nullptr, "fixfile.bin nonexist!!!\n", 0},
      {"a tuning file", std::string(1000, 'x'), nullptr, nullptr, 1000},
      {"empty file", "", nullptr, "HI_PQ_BIN_ParseBinData error! errno(0xa00f4003)\n", 0},
      {"parser fault", "abc", "HI_PQ_BIN_ParseBinData", "HI_PQ_BIN_ParseBinData error! errno(0x1234)\n", 0},
  };
  StartBoard();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Root() + "/mnt/local/fixfile.bin";
    // The root directory is shared by all cases, so the file of the case before must go first.
    std::remove(path.c_str());
    if (c.content != "-") std::ofstream(path, std::ios::binary) << c.content;
    soc::Reset();
    if (c.fail) soc::FailCall(c.fail, 1, 0x1234);
    testing::internal::CaptureStdout();
    const int rc = RunChain();
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 0);  // the chain runs either way
    EXPECT_EQ(soc::TuningBytesParsed(), c.parsedBytes);
    if (c.printed) {
      EXPECT_NE(out.find(c.printed), std::string::npos) << out;
    }
    const Names names = CallNames();
    // Any existing file is handed to the parser exactly once, the empty one included.
    EXPECT_EQ(std::count(names.begin(), names.end(), "HI_PQ_BIN_ParseBinData"), c.content == "-" ? 0 : 1);
    // Both encoders are still created, so a tuning error does not cut the start-up short.
    EXPECT_EQ(std::count(names.begin(), names.end(), "HI_MPI_VENC_CreateChn"), 2);
  }
}

TEST_F(MediaPipelineTest, LvdsReceiverAttributes) {
  StartBoard();
  RunChain();
  combo_dev_attr_t a;
  // Must be an ASSERT: `a` is not initialised, and the checks below would read garbage if no
  // attributes had been set.
  ASSERT_TRUE(soc::MipiAttrSet(&a));
  EXPECT_EQ(a.devno, 0u);
  EXPECT_EQ(a.input_mode, INPUT_MODE_LVDS);
  EXPECT_EQ(a.phy_clk_share, PHY_CLK_SHARE_PHY0);
  const lvds_dev_attr_t& l = a.lvds_attr;
  EXPECT_EQ(l.img_size.x, 0);
  EXPECT_EQ(l.img_size.y, 0);
  EXPECT_EQ(l.img_size.width, 3264u);
  EXPECT_EQ(l.img_size.height, 2448u);
  EXPECT_EQ(l.raw_data_type, RAW_DATA_10BIT);
  EXPECT_EQ(l.wdr_mode, WDR_MODE_NONE);
  EXPECT_EQ(l.sync_mode, LVDS_SYNC_MODE_SOF);
  EXPECT_EQ(l.vsync_type.sync_type, LVDS_VSYNC_NORMAL);
  EXPECT_EQ(l.vsync_type.hblank1, 0);
  EXPECT_EQ(l.vsync_type.hblank2, 0);
  EXPECT_EQ(l.fid_type.fid_type, LVDS_FID_NONE);
  EXPECT_EQ(l.fid_type.output_fil, HI_TRUE);
  EXPECT_EQ(l.data_endian, LVDS_ENDIAN_BIG);
  EXPECT_EQ(l.sync_code_endian, LVDS_ENDIAN_BIG);
  // Lanes 0 to 3 are in use, and -1 marks the remaining entries as unconnected.
  const short lanes[LVDS_LANE_NUM] = {0, 1, 2, 3, -1, -1, -1, -1, -1, -1, -1, -1};
  for (int i = 0; i < LVDS_LANE_NUM; ++i) EXPECT_EQ(l.lane_id[i], lanes[i]) << i;
  // The same four codes are expected on every virtual channel of the four used lanes, and zeros on
  // all other lanes.
  const unsigned short codes[SYNC_CODE_NUM] = {0x207, 0x267, 0x21F, 0x387};
  for (int lane = 0; lane < LVDS_LANE_NUM; ++lane)
    for (int vc = 0; vc < WDR_VC_NUM; ++vc)
      for (int k = 0; k < SYNC_CODE_NUM; ++k)
        EXPECT_EQ(l.sync_code[lane][vc][k], lane < 4 ? codes[k] : 0) << lane << " " << vc << " " << k;
}

}  // namespace

namespace {

// Noise reduction and sharpening for a bracket reach the running ISP and are
// kept there.
TEST_F(MediaPipelineTest, ImagePipelineSettingsReachTheIsp) {
  // The settings are made from the callback, while the chain is up, but read back after RunChain()
  // has returned. The values must therefore outlive the tear-down.
  StartBoard();
  RunChain([] {
    // One value sets both thresholds, the normal and the long one, as the two checks after the run
    // show.
    EXPECT_EQ(SAMPLE_VENC_1080P_MJPEG_JPEG_set_NR(156), 0);
    // The fields are given by position. The log line at the end names them: d 20, ud 22, luma 80,
    // then hf 16, mf 16, lf 8, sad 16. The differing values make a swap of those fields visible.
    const ISP_BAYER_SHARPEN_MANUAL_S bayer{20, 22, 80};
    const ISP_BAYER_SHARPEN_EXTRA_S extra{16, 16, 8, 16};
    // All other fields stay zero. A single field and one element inside an array are set, to show
    // that both kinds arrive.
    ISP_YUV_SHARPEN_MANUAL_S yuv{};
    yuv.u8TextureThd = 56;
    yuv.au8LumaWgt[3] = 255;
    EXPECT_EQ(SAMPLE_VENC_1080P_MJPEG_JPEG_set_Sharpen(&bayer, &extra, &yuv), 0);
  });
  const ISP_NR_ATTR_S nr = soc::NrAttr();
  EXPECT_EQ(nr.stManual.u8Thresh, 156);
  EXPECT_EQ(nr.stManual.u8ThreshLong, 156);
  const ISP_BAYER_SHARPEN_ATTR_S b = soc::BayerSharpenAttr();
  EXPECT_EQ(b.stManual.u8SharpenUd, 22);
  EXPECT_EQ(b.stManual.u16LumaThd, 80);
  EXPECT_EQ(b.stManualExtra.u8SharpenLF, 8);
  const ISP_YUV_SHARPEN_ATTR_S y = soc::YuvSharpenAttr();
  // The manual values count only in manual mode, so the setter has to switch the mode as well as
  // pass the values on.
  EXPECT_EQ(y.enOpType, OP_TYPE_MANUAL);
  EXPECT_EQ(y.stManual.u8TextureThd, 56);
  EXPECT_EQ(y.stManual.au8LumaWgt[3], 255);
  const std::vector<std::string> log = soc::CallLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "HI_MPI_ISP_SetNRAttr 0 thresh 156 long 156 = 0x0"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "HI_MPI_ISP_SetBayerSharpenAttr 0 d 20 ud 22 luma 80 hf 16 mf 16 lf 8 sad 16 = 0x0"),
            log.end());
}

}  // namespace
