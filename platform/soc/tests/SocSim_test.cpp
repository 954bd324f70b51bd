/*
 * Drives the simulated media kit through its SDK calls and test controls, and compares return
 * codes, logs, JPEG frames and raw Bayer samples with expected values. The fixture makes and
 * starts a board folder for the running test, then resets the simulator, whose state is shared by
 * the whole process. SysUp brings up pools and system, ChainUp builds the video chain on top of
 * that, and Receive opens an encoder channel. Sub-images sent after that come out through Fetch or
 * are counted with FramesWaiting, after WaitIdle because coding runs on a worker thread. The Bayer
 * tests bypass the encoders and read the dump frame through physical memory.
 */
#include "platform/soc/SocSim.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <turbojpeg.h>

#include <fcntl.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/TorvSys.h"
#include "platform/board/Board.h"
#include "platform/soc/LensPictureFile.h"
#include "tests/support/BoardMaker.h"
#include "tests/support/VencFetch.h"

namespace {

constexpr HI_S32 E(int module, int reason) { return SocErrorCode(module, reason); }

// Holds the board folder and the set-up steps the tests share. The helpers with ASSERT_ checks
// return void because those macros leave the function with a plain return.
class SocSimTest : public ::testing::Test {
protected:
  // Gives each test a board with default settings. A test that needs its own settings or lens
  // pictures calls StartBoard again, which makes and starts the board anew.
  void SetUp() override { StartBoard({}); }

  // The settings become lines of board.ini, and a key may occur more than once, which is why they
  // are a list of pairs and not a map. The lens numbers choose which lenses get a picture file.
  void StartBoard(const std::vector<std::pair<std::string, std::string>>& settings,
                  const std::vector<int>& lensPictures = {}) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's name keeps the folders of different tests apart. A second StartBoard within one
    // test uses the same path again.
    root_ = ::testing::TempDir() + "/soc_" + info->name();
    testsupport::BoardOptions options;
    options.settings = settings;
    options.capture.lenses = lensPictures;
    options.lensPictures = !lensPictures.empty();
    std::string error;
    ASSERT_TRUE(testsupport::MakeBoard(root_, options, &error)) << error;
    ASSERT_TRUE(board::Board::Start(root_, &error)) << error;
    // Reset has to come after the start, since it reads the soc_fail lines from the new board's
    // folder. It also clears call counts and failures left by an earlier test in the same process.
    soc::Reset();
  }

  // Pools are configured and initialised before the system, because HI_MPI_SYS_Init refuses to run
  // without them. Call it once after a reset and before creating any unit.
  static void SysUp() {
    VB_CONF_S vb{};
    vb.u32MaxPoolCnt = 128;
    vb.astCommPool[0] = {16352640, 12};
    MPP_SYS_CONF_S sys{64};
    ASSERT_EQ(HI_MPI_VB_SetConf(&vb), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VB_Init(), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_SYS_SetConf(&sys), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_SYS_Init(), HI_SUCCESS);
  }

  // Encoder attributes for a w by h JPEG. The buffer size stays at 3264 * 2448 * 2 = 15980544
  // bytes for both channel sizes.
  static VENC_CHN_ATTR_S Jpeg(HI_U32 w, HI_U32 h) {
    VENC_CHN_ATTR_S a{};
    a.stVeAttr.enType = PT_JPEG;
    a.stVeAttr.stAttrJpege = VENC_ATTR_JPEG_S{w, h, 3264 * 2448 * 2, HI_TRUE, w, h, HI_FALSE};
    return a;
  }

  // VI (mirror on) -> VPSS group 0 (full and half channel) -> encoders 0 and 1.
  static void ChainUp() {
    // Brings the system up itself, so a test calls either SysUp or ChainUp. No frames arrive until
    // Receive is called for a channel.
    SysUp();
    VI_DEV_ATTR_S dev{};
    ASSERT_EQ(HI_MPI_VI_SetDevAttr(0, &dev), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VI_EnableDev(0), HI_SUCCESS);
    VI_CHN_ATTR_S chn{};
    chn.stDestSize = {3264, 2448};
    // The sensor delivers its picture mirrored left to right; this flag turns it back.
    chn.bMirror = HI_TRUE;
    ASSERT_EQ(HI_MPI_VI_SetChnAttr(0, &chn), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VI_EnableChn(0), HI_SUCCESS);
    VPSS_GRP_ATTR_S grp{};
    ASSERT_EQ(HI_MPI_VPSS_CreateGrp(0, &grp), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VPSS_StartGrp(0), HI_SUCCESS);
    const MPP_CHN_S vi{HI_ID_VIU, 0, 0}, vpss{HI_ID_VPSS, 0, 0};
    // A bind needs both ends to exist, so it follows the creation of the group, and further down
    // that of each encoder.
    ASSERT_EQ(HI_MPI_SYS_Bind(&vi, &vpss), HI_SUCCESS);
    for (int c = 0; c < 2; ++c) {
      VPSS_CHN_ATTR_S attr{};
      // Shifting by c halves both sides for the second channel: 3264 x 2448 for c = 0, 1632 x 1224
      // for c = 1. The encoder below gets the same size.
      VPSS_CHN_MODE_S mode{VPSS_CHN_MODE_USER, 3264u >> c, 2448u >> c, HI_FALSE, PIXEL_FORMAT_YUV_SEMIPLANAR_420,
                           COMPRESS_MODE_NONE};
      ASSERT_EQ(HI_MPI_VPSS_SetChnAttr(0, c, &attr), HI_SUCCESS);
      ASSERT_EQ(HI_MPI_VPSS_SetChnMode(0, c, &mode), HI_SUCCESS);
      ASSERT_EQ(HI_MPI_VPSS_EnableChn(0, c), HI_SUCCESS);
      const VENC_CHN_ATTR_S venc = Jpeg(3264u >> c, 2448u >> c);
      ASSERT_EQ(HI_MPI_VENC_CreateChn(c, &venc), HI_SUCCESS);
      const MPP_CHN_S src{HI_ID_VPSS, 0, c}, dest{HI_ID_VENC, 0, c};
      ASSERT_EQ(HI_MPI_SYS_Bind(&src, &dest), HI_SUCCESS);
    }
  }

  // A positive count closes the channel to further frames once that many have come; the tests pass
  // -1 to receive without such a limit.
  static void Receive(VENC_CHN chn, int count) {
    const VENC_RECV_PIC_PARAM_S recv{count};
    ASSERT_EQ(HI_MPI_VENC_StartRecvPicEx(chn, &recv), HI_SUCCESS);
  }

  // Pass packs only where the number of stream packs matters; it may stay null.
  static bool Fetch(VENC_CHN chn, int timeoutMs, std::vector<uint8_t>* jpeg, int* packs = nullptr) {
    return testsupport::FetchVencFrame(chn, timeoutMs, jpeg, packs);
  }

  // Parses only the JPEG header, which is enough for size and chroma subsampling; the picture data
  // is not decoded.
  static bool Decode(const std::vector<uint8_t>& jpeg, int* w, int* h, int* samp) {
    tjhandle tj = tjInitDecompress();
    int cs = 0;
    const int rc = tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), w, h, samp, &cs);
    tjDestroy(tj);
    return rc == 0;
  }

  // Kept so that tests can open soc.log and the lens pictures in the board folder.
  std::string root_;
};

// Runs tables of calls in row order against one simulator, so each row depends on the state left
// by the rows above it. Moving or removing a row that succeeds changes what later rows should
// return.
TEST_F(SocSimTest, WrongOrderGivesErrorCodes) {
  const VENC_CHN_ATTR_S jpeg = Jpeg(1632, 1224);
  VENC_PACK_S pack{};
  VENC_STREAM_S stream{&pack, 1, 0};
  const MPP_CHN_S vpss0{HI_ID_VPSS, 0, 0}, venc0{HI_ID_VENC, 0, 0}, vi{HI_ID_VIU, 0, 0};
  VPSS_GRP_ATTR_S grp{};
  ISP_NR_ATTR_S nr{};
  struct Case {
    const char* what;
    // Stored as a function so that the call happens when the loop reaches its row, not when the
    // table is built.
    std::function<HI_S32()> call;
    HI_S32 expected;
  };
  const std::vector<Case> beforeSystem = {
      {"pools without a configuration", [] { return HI_MPI_VB_Init(); }, E(HI_ID_VB, SOC_ERR_NOT_CONFIG)},
      {"system without pools", [] { return HI_MPI_SYS_Init(); }, E(HI_ID_SYS, SOC_ERR_NOT_CONFIG)},
      {"encoder before the system", [&] { return HI_MPI_VENC_CreateChn(0, &jpeg); },
       E(HI_ID_VENC, SOC_ERR_SYS_NOTREADY)},
      {"ISP set-up before its memory", [&] { return HI_MPI_ISP_SetNRAttr(0, &nr); }, E(HI_ID_ISP, SOC_ERR_NOT_PERM)},
      {"ISP start without a sensor", [] { return HI_MPI_ISP_Init(0); }, E(HI_ID_ISP, SOC_ERR_NOT_CONFIG)},
  };
  for (const Case& c : beforeSystem) EXPECT_EQ(c.call(), c.expected) << c.what;
  // Succeeds only if the refused calls above left no half-finished state behind.
  SysUp();
  // Successful rows are here to set up the next refusals: the encoder, for example, must be
  // created before "bind" can succeed, and bound before "bind twice" can give SOC_ERR_EXIST.
  const std::vector<Case> afterSystem = {
      {"bind before the group exists", [&] { return HI_MPI_SYS_Bind(&vpss0, &venc0); }, E(HI_ID_SYS, SOC_ERR_UNEXIST)},
      {"video channel before its device", [] {
         VI_CHN_ATTR_S a{};
         a.stDestSize = {3264, 2448};
         return HI_MPI_VI_SetChnAttr(0, &a);
       },
       E(HI_ID_VIU, SOC_ERR_NOT_PERM)},
      {"video device enabled without attributes", [] { return HI_MPI_VI_EnableDev(0); },
       E(HI_ID_VIU, SOC_ERR_NOT_CONFIG)},
      {"receive on a channel never created", [] {
         const VENC_RECV_PIC_PARAM_S r{1};
         return HI_MPI_VENC_StartRecvPicEx(0, &r);
       },
       E(HI_ID_VENC, SOC_ERR_UNEXIST)},
      {"create the group", [&] { return HI_MPI_VPSS_CreateGrp(0, &grp); }, HI_SUCCESS},
      {"group created twice", [&] { return HI_MPI_VPSS_CreateGrp(0, &grp); }, E(HI_ID_VPSS, SOC_ERR_EXIST)},
      {"channel enabled without attributes", [] { return HI_MPI_VPSS_EnableChn(0, 1); },
       E(HI_ID_VPSS, SOC_ERR_NOT_CONFIG)},
      {"bind to an encoder never created", [&] { return HI_MPI_SYS_Bind(&vpss0, &venc0); },
       E(HI_ID_SYS, SOC_ERR_UNEXIST)},
      {"unbind what was never bound", [&] { return HI_MPI_SYS_UnBind(&vi, &vpss0); }, E(HI_ID_SYS, SOC_ERR_UNEXIST)},
      {"create the encoder", [&] { return HI_MPI_VENC_CreateChn(0, &jpeg); }, HI_SUCCESS},
      {"bind", [&] { return HI_MPI_SYS_Bind(&vpss0, &venc0); }, HI_SUCCESS},
      {"bind twice", [&] { return HI_MPI_SYS_Bind(&vpss0, &venc0); }, E(HI_ID_SYS, SOC_ERR_EXIST)},
      {"stream without a pending frame", [&] { return HI_MPI_VENC_GetStream(0, &stream, 0); },
       E(HI_ID_VENC, SOC_ERR_BUF_EMPTY)},
      {"release without a fetched stream", [&] { return HI_MPI_VENC_ReleaseStream(0, &stream); },
       E(HI_ID_VENC, SOC_ERR_NOT_PERM)},
      {"start the group", [] { return HI_MPI_VPSS_StartGrp(0); }, HI_SUCCESS},
      {"destroy a started group", [] { return HI_MPI_VPSS_DestroyGrp(0); }, E(HI_ID_VPSS, SOC_ERR_NOT_PERM)},
      {"receive", [] {
         // Leaves the encoder receiving, which is what makes the next row's destroy call fail.
         const VENC_RECV_PIC_PARAM_S r{4};
         return HI_MPI_VENC_StartRecvPicEx(0, &r);
       },
       HI_SUCCESS},
      {"destroy a receiving encoder", [] { return HI_MPI_VENC_DestroyChn(0); }, E(HI_ID_VENC, SOC_ERR_NOT_PERM)},
      {"pools closed under a running system", [] { return HI_MPI_VB_Exit(); }, E(HI_ID_VB, SOC_ERR_NOT_PERM)},
  };
  for (const Case& c : afterSystem) EXPECT_EQ(c.call(), c.expected) << c.what;
}

TEST_F(SocSimTest, InjectedFailuresHitTheirOccurrenceAndAreLogged) {
  // Must follow the reset in SetUp, which would clear it. SysUp makes no call of this name, so the
  // second occurrence is the enabling of channel 1 below.
  soc::FailCall("HI_MPI_VPSS_EnableChn", 2, 0x12345);
  SysUp();
  VPSS_GRP_ATTR_S grp{};
  VPSS_CHN_ATTR_S attr{};
  ASSERT_EQ(HI_MPI_VPSS_CreateGrp(0, &grp), HI_SUCCESS);
  // Both channels get attributes, so that only the injected failure can make an enable call fail.
  for (VPSS_CHN c = 0; c < 2; ++c) ASSERT_EQ(HI_MPI_VPSS_SetChnAttr(0, c, &attr), HI_SUCCESS);
  EXPECT_EQ(HI_MPI_VPSS_EnableChn(0, 0), HI_SUCCESS);
  EXPECT_EQ(HI_MPI_VPSS_EnableChn(0, 1), 0x12345);
  const std::vector<std::string> log = soc::CallLog();
  std::vector<std::string> enables;
  // rfind with position 0 matches only at the start of the line, so this is a prefix test.
  for (const std::string& line : log)
    if (line.rfind("HI_MPI_VPSS_EnableChn", 0) == 0) enables.push_back(line);
  ASSERT_EQ(enables.size(), 2u);
  EXPECT_EQ(enables[0], "HI_MPI_VPSS_EnableChn 0 0 = 0x0");
  EXPECT_EQ(enables[1], "HI_MPI_VPSS_EnableChn 0 1 = 0x12345");
  // The same log is in the board folder.
  std::ifstream file(root_ + "/soc.log");
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_NE(text.str().find("HI_MPI_VPSS_EnableChn 0 1 = 0x12345\n"), std::string::npos);
}

TEST_F(SocSimTest, BoardSettingsInjectFailures) {
  // The first setting names its own code; the second gives none and so yields HI_FAILURE, here on
  // the second HI_MPI_VB_Init.
  StartBoard({{"soc_fail", "HI_MPI_SYS_Init:1:a0028010"}, {"soc_fail", "HI_MPI_VB_Init:2"}});
  VB_CONF_S vb{};
  vb.u32MaxPoolCnt = 1;
  MPP_SYS_CONF_S sys{64};
  ASSERT_EQ(HI_MPI_VB_SetConf(&vb), HI_SUCCESS);
  EXPECT_EQ(HI_MPI_VB_Init(), HI_SUCCESS);
  EXPECT_EQ(HI_MPI_SYS_SetConf(&sys), HI_SUCCESS);
  // The code has its top bit set and does not fit a positive HI_S32, hence the cast.
  EXPECT_EQ(HI_MPI_SYS_Init(), static_cast<HI_S32>(0xa0028010));
  // Closing the pools is allowed here because the system never came up; under a running system it
  // is refused.
  EXPECT_EQ(HI_MPI_VB_Exit(), HI_SUCCESS);
  EXPECT_EQ(HI_MPI_VB_Init(), HI_FAILURE);
}

TEST_F(SocSimTest, BoardSettingsDropChosenLoads) {
  StartBoard({{"soc_drop_load", "2"}, {"soc_drop_load", "4"}});
  ChainUp();
  Receive(0, -1);
  std::vector<int> waiting;
  for (int load = 1; load <= 5; ++load) {
    soc::SendSubImage({load, 100u, 3888u, 16u});
    // Without this wait the count could be read while the frame is still being coded.
    soc::WaitIdle();
    waiting.push_back(soc::FramesWaiting(0));
  }
  // Nothing is fetched, so the counts add up: loads 1, 3 and 5 each add a frame, loads 2 and 4 add
  // none. Three frames stay below the four a channel can hold.
  EXPECT_EQ(waiting, (std::vector<int>{1, 1, 2, 2, 3}));
}

TEST_F(SocSimTest, EachSubImageYieldsAFramePairOneLoadLaterInOneToThreePacks) {
  ChainUp();
  // Exactly as many frames as the loop sends loads, so that the seventh load finds the reception
  // finished.
  Receive(0, 6);
  Receive(1, 6);
  std::vector<int> packCounts;
  std::vector<uint8_t> jpeg;
  for (int load = 0; load < 6; ++load) {
    soc::SendSubImage({load % 25, 100u, 3888u, 16u});
    for (VENC_CHN chn = 0; chn < 2; ++chn) {
      int packs = 0;
      ASSERT_TRUE(Fetch(chn, 20000, &jpeg, &packs)) << "load " << load << " channel " << chn;
      int w = 0, h = 0, samp = -1;
      ASSERT_TRUE(Decode(jpeg, &w, &h, &samp));
      EXPECT_EQ(w, chn == 0 ? 3264 : 1632);
      EXPECT_EQ(h, chn == 0 ? 2448 : 1224);
      EXPECT_EQ(samp, TJSAMP_420);
      if (chn == 0) packCounts.push_back(packs);
    }
    EXPECT_EQ(soc::FramesWaiting(0) + soc::FramesWaiting(1), 0);
  }
  // Channel 0 cycles through one, two and three packs: frame n, counted from 0, has n % 3 + 1, so
  // frame 4 has 2.
  EXPECT_EQ(packCounts, (std::vector<int>{1, 2, 3, 1, 2, 3}));
  // The receive count is used up: a seventh load yields nothing.
  soc::SendSubImage({3, 100u, 3888u, 16u});
  soc::WaitIdle();
  EXPECT_EQ(soc::FramesWaiting(0), 0);
  // Nothing is being coded after WaitIdle, so the short timeout can run out.
  EXPECT_FALSE(Fetch(0, 50, &jpeg));
}

TEST_F(SocSimTest, DropAndDelaySwitches) {
  ChainUp();
  Receive(0, -1);
  std::vector<uint8_t> jpeg;
  soc::DropFrames(1);
  soc::SendSubImage({0, 100u, 3888u, 16u});
  soc::WaitIdle();
  EXPECT_EQ(soc::FramesWaiting(0), 0);
  soc::SetFrameDelayMs(400);
  // Taken before the send, so the measured time covers at least the whole delay, which counts from
  // the sending.
  const auto sent = std::chrono::steady_clock::now();
  board::LinkSubImage image;  // as the FPGA sends it
  image.lens = 1;
  image.shutterLines = 100;
  image.lineLength = 3888;
  // Goes through the board's link rather than SendSubImage, which also checks that the simulator
  // is attached to it. ChainUp has already used the SoC, as the link needs.
  board::Board::Get().SendOverLink(image);
  ASSERT_TRUE(Fetch(0, 20000, &jpeg));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(400));
  // Stopping the reception forgets frames not fetched yet.
  soc::SetFrameDelayMs(0);
  soc::SendSubImage({2, 100u, 3888u, 16u});
  soc::WaitIdle();
  EXPECT_EQ(soc::FramesWaiting(0), 1);
  EXPECT_EQ(HI_MPI_VENC_StopRecvPic(0), HI_SUCCESS);
  EXPECT_EQ(soc::FramesWaiting(0), 0);
  struct pollfd p{HI_MPI_VENC_GetFd(0), POLLIN, 0};
  // Stopping must also make the descriptor unreadable; otherwise a caller waiting on it would wake
  // with no frame to fetch.
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

// The dump channel's frame is the sub-image on the link as a raw Bayer
// mosaic, read through "/dev/mem" at the frame's physical address.
TEST_F(SocSimTest, BayerDumpFramesCarryTheSubImageOnTheLink) {
  StartBoard({}, {0, 5});
  ChainUp();
  VIDEO_FRAME_INFO_S frame{};
  // The dump channel refuses a fetch until the dump is enabled; the frame depth is set before the
  // first successful fetch too.
  EXPECT_EQ(HI_MPI_VI_GetFrame(VI_DUMP_CHN_OF_DEV0, &frame, 2000), E(HI_ID_VIU, SOC_ERR_NOT_PERM));
  ASSERT_EQ(HI_MPI_VI_EnableBayerDump(0), HI_SUCCESS);
  ASSERT_EQ(HI_MPI_VI_SetFrameDepth(VI_DUMP_CHN_OF_DEV0, 1), HI_SUCCESS);
  const int fd = torvsys::Open("/dev/mem", O_RDWR | O_SYNC);
  ASSERT_GE(fd, 0);
  // Two lenses in turn show that the dump follows the link at once. Were it one picture behind
  // like the encoders, the second pass would compare lens 5's mosaic with lens 0's picture.
  for (int lens : {5, 0}) {
    SCOPED_TRACE("lens " + std::to_string(lens));
    soc::SendSubImage({lens, 375u, 3888u, 16u});
    ASSERT_EQ(HI_MPI_VI_GetFrame(VI_DUMP_CHN_OF_DEV0, &frame, 2000), HI_SUCCESS);
    const VIDEO_FRAME_S& f = frame.stVFrame;
    ASSERT_EQ(f.u32Width, 3264u);
    ASSERT_EQ(f.u32Height, 2448u);
    const uint16_t* raw =
        static_cast<const uint16_t*>(torvsys::MapPhys(fd, f.u32PhyAddr[0], f.u32Stride[0] * f.u32Height));
    ASSERT_NE(raw, nullptr);
    soc::LensPicture picture;
    std::string error;
    ASSERT_TRUE(soc::ReadLensPicture(soc::LensPicturePath(root_, lens), &picture, &error)) << error;
    const bool bggr = true;  // every sensor, whichever way it is mounted
    // The 10-bit level of the picture's light at compact sample (px, py).
    auto level = [&](int px, int py, int channel) {
      // The stored samples are a square-root form of linear light: squaring and multiplying by 16
      // turns s = 0.25 into 1.0 before brightness and exposure are applied.
      const double s = picture.samples[(static_cast<size_t>(py) * 816 + px) * 3 + channel] / 65535.0;
      // Scales by this sub-image's exposure, 375 * 3888 * 16 = 23328000, relative to the picture's
      // reference, and clips at full scale. These numbers must match the SendSubImage call above.
      const double light =
          std::min(1.0, 16 * s * s * picture.brightness * 375.0 * 3888 * 16 / picture.referenceExposure);
      // No light gives level 14 and full light 1020.
      return 14 + light * 1006;
    };
    // Each site reads the light of the picture around its place (mirrored,
    // four times the size), within the read noise of a few levels; the
    // sites of one picture sample are not copies of each other.
    int checked = 0, copies = 0;
    // Both steps are odd, so the visited places alternate between even and odd rows and columns
    // and reach all four Bayer sites. They give 67 * 80 = 5360 samples, above the 5000 required
    // below.
    for (int y = 0; y < 2448; y += 37) {
      for (int x = 0; x < 3264; x += 41) {
        // Green where x + y is odd; otherwise channel 2 on even rows and channel 0 on odd ones.
        // The corner (0, 0) is therefore channel 2 and (1, 1) channel 0.
        const int channel = (x + y) & 1 ? 1 : ((y & 1) == (bggr ? 0 : 1) ? 2 : 0);
        // Column 0 maps to picture column 815 and column 3263 to 0, which undoes the sensor's
        // mirroring.
        const int px = 815 - x / 4, py = y / 4;
        double lo = 1023, hi = 0;
        // The range covers the 3 x 3 neighbourhood, cut off at the picture's edges, so a value
        // blended from adjacent picture samples still fits.
        for (int j = std::max(0, py - 1); j <= std::min(611, py + 1); ++j)
          for (int i = std::max(0, px - 1); i <= std::min(815, px + 1); ++i) {
            lo = std::min(lo, level(i, j, channel));
            hi = std::max(hi, level(i, j, channel));
          }
        // Rows follow each other at 3264 samples because the default dump form adds no padding.
        const uint16_t sample = raw[static_cast<size_t>(y) * 3264 + x];
        // The 10-bit level sits in the upper bits, so the low six are zero.
        ASSERT_EQ(sample & 63, 0) << x << "," << y;
        ASSERT_GE(sample >> 6, lo - 3) << x << "," << y;
        ASSERT_LE(sample >> 6, hi + 3) << x << "," << y;
        const int twin = x ^ 2;  // same colour, same picture sample
        // Flipping bit 1 moves two columns within a group of four: x = 41 pairs with 43, and both
        // fall in compact column 10. Some equal pairs are expected, so only their share is
        // limited.
        copies += raw[static_cast<size_t>(y) * 3264 + twin] == sample;
        ++checked;
      }
    }
    EXPECT_LT(copies, checked / 4);
    EXPECT_GT(checked, 5000);
    EXPECT_EQ(HI_MPI_VI_ReleaseFrame(VI_DUMP_CHN_OF_DEV0, &frame), HI_SUCCESS);
  }
  torvsys::Close(fd);
}

// The dump form: rows at a wider stride with their padding, column pairs
// swapped, a test pattern and another frame size.
TEST_F(SocSimTest, BayerDumpFormLaysOutTheFrame) {
  ChainUp();
  ASSERT_EQ(HI_MPI_VI_EnableBayerDump(0), HI_SUCCESS);
  ASSERT_EQ(HI_MPI_VI_SetFrameDepth(VI_DUMP_CHN_OF_DEV0, 1), HI_SUCCESS);
  const int fd = torvsys::Open("/dev/mem", O_RDWR | O_SYNC);
  ASSERT_GE(fd, 0);
  for (const bool swap : {false, true}) {
    SCOPED_TRACE(swap ? "swapped" : "normal");
    soc::BayerDumpForm form;
    form.strideExtra = 32;
    form.swapPairs = swap;
    // The pattern depends only on the position, so this test sends no sub-image and needs no lens
    // picture.
    form.testPattern = true;
    form.width = 64;
    form.height = 6;
    soc::SetBayerDumpForm(form);
    VIDEO_FRAME_INFO_S frame{};
    ASSERT_EQ(HI_MPI_VI_GetFrame(VI_DUMP_CHN_OF_DEV0, &frame, 2000), HI_SUCCESS);
    const VIDEO_FRAME_S& f = frame.stVFrame;
    ASSERT_EQ(f.u32Width, 64u);
    ASSERT_EQ(f.u32Height, 6u);
    // The stride is in bytes: 64 + 32 = 96 samples of two bytes give 192.
    ASSERT_EQ(f.u32Stride[0], 96u * 2);
    EXPECT_EQ(f.u32PhyAddr[0], soc::BayerFramePhys());
    const uint16_t* raw = static_cast<const uint16_t*>(torvsys::MapPhys(fd, f.u32PhyAddr[0], f.u32Stride[0] * 6));
    ASSERT_NE(raw, nullptr);
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 96; ++x) {
        // Flipping bit 1 swaps columns 0, 1 with 2, 3 in each group of four, so column 1 shows
        // what column 3 would hold.
        const int source = swap ? x ^ 2 : x;
        // At x = 1, y = 2 the normal value is (14 + 7) << 6 = 1344, and swapped (14 + 9) << 6 =
        // 1472. The largest value in this small frame is 92 << 6 = 5888, so picture samples cannot
        // be mistaken for the 0xFFFF padding.
        const uint16_t expected = x < 64 ? static_cast<uint16_t>((14 + (source + 3 * y) % 1000) << 6) : 0xFFFF;
        ASSERT_EQ(raw[y * 96 + x], expected) << x << "," << y;
      }
    }
    EXPECT_EQ(HI_MPI_VI_ReleaseFrame(VI_DUMP_CHN_OF_DEV0, &frame), HI_SUCCESS);
  }
  torvsys::Close(fd);
}

}  // namespace
