// Frame pairs per second of the simulated SoC's two JPEG encoders behind the
// camera's media chain: each iteration sends one sub-image over the link and
// fetches the full-size and the half-size JPEG that come out (the pair of the
// sub-image sent before). Fresh: every sub-image at a new exposure, so each
// picture is formed and coded; cached: two exposures alternating.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <vector>

#include "camera/sample_comm.h"
#include "platform/board/Board.h"
#include "platform/soc/SocSim.h"
#include "tests/support/BoardMaker.h"
#include "tests/support/CaptureFixtures.h"

namespace {

// Brings the chain up from source to sink: system and buffers, video input, the scaler group with
// its two channels, then the encoders. Each stage is started before the next is bound to it, and
// the first failing call ends the attempt with false.
bool ChainUp() {
  VB_CONF_S vb{};
  vb.u32MaxPoolCnt = kTorvVbMaxPools;
  vb.astCommPool[0] = {16352640, kTorvVbBlocks};
  const SAMPLE_VI_CONFIG_S vi{SONY_IMX226_LVDS_4K_30FPS, VIDEO_ENCODING_MODE_AUTO, ROTATE_NONE, WDR_MODE_NONE, 0};
  if (SAMPLE_COMM_SYS_Init(&vb) != 0 || SAMPLE_COMM_VI_StartVi(&vi) != 0) return false;
  VPSS_GRP_ATTR_S grp{3264, 2448, PIXEL_FORMAT_YUV_SEMIPLANAR_420, HI_TRUE, HI_FALSE, HI_FALSE, HI_FALSE, HI_FALSE,
                      VPSS_DIE_MODE_NODIE};
  if (SAMPLE_COMM_VPSS_StartGroup(0, &grp) != 0 || SAMPLE_COMM_VI_BindVpss(SONY_IMX226_LVDS_4K_30FPS) != 0)
    return false;
  const SIZE_S size{3264, 2448};
  for (int c = 0; c < 2; ++c) {
    VPSS_CHN_ATTR_S attr{};
    // The shift halves both sides for channel 1: 3264 x 2448 becomes 1632 x 1224.
    VPSS_CHN_MODE_S mode{VPSS_CHN_MODE_USER, 3264u >> c, 2448u >> c, HI_FALSE, PIXEL_FORMAT_YUV_SEMIPLANAR_420,
                         COMPRESS_MODE_NONE};
    if (SAMPLE_COMM_VPSS_EnableChn(0, c, &attr, &mode, nullptr) != 0) return false;
  }
  if (SAMPLE_COMM_VENC_SnapStart_2(0, &size, 95) != 0 || SAMPLE_COMM_VENC_BindVpss(0, 0, 0) != 0 ||
      SAMPLE_COMM_VENC_SnapStart(1, &size, 85) != 0 || SAMPLE_COMM_VENC_BindVpss(1, 0, 1) != 0)
    return false;
  // Receiving is started once, after both encoders are bound; the measuring loop never starts it
  // again.
  const VENC_RECV_PIC_PARAM_S recv{-1};
  return HI_MPI_VENC_StartRecvPicEx(0, &recv) == 0 && HI_MPI_VENC_StartRecvPicEx(1, &recv) == 0;
}

// Waits up to 10 seconds for one picture of the channel, adds its size to *bytes and gives the
// stream back. False means a timeout or a failed call.
bool Fetch(VENC_CHN chn, std::vector<VENC_PACK_S>* packs, int64_t* bytes) {
  struct pollfd p{HI_MPI_VENC_GetFd(chn), POLLIN, 0};
  if (poll(&p, 1, 10000) != 1) return false;
  VENC_CHN_STAT_S stat{};
  if (HI_MPI_VENC_Query(chn, &stat) != 0 || stat.u32CurPacks == 0) return false;
  packs->resize(stat.u32CurPacks);
  // The stream points into the vector's storage, so it is set up only after the resize, which may
  // move that storage.
  VENC_STREAM_S stream{packs->data(), stat.u32CurPacks, 0};
  if (HI_MPI_VENC_GetStream(chn, &stream, -1) != 0) return false;
  // Counts the payload only: a pack of length 1000 with offset 64 adds 936. The packs are read
  // before the stream is released.
  for (HI_U32 i = 0; i < stream.u32PackCount; ++i) *bytes += (*packs)[i].u32Len - (*packs)[i].u32Offset;
  return HI_MPI_VENC_ReleaseStream(chn, &stream) == 0;
}

void BM_SocEncoderPairs(benchmark::State& state) {
  const bool fresh = state.range(0) != 0;
  testsupport::TempFolder folder;
  const std::string root = folder.Sub("board", true);
  testsupport::BoardOptions options;
  options.capture.lenses = {3, 12};
  options.lensPictures = true;
  std::string error;
  if (!testsupport::MakeBoard(root, options, &error) || !board::Board::Start(root, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  soc::Reset();
  if (!ChainUp()) {
    state.SkipWithError("the media chain did not start");
    return;
  }
  std::vector<VENC_PACK_S> packs;
  int64_t bytes = 0;
  uint32_t n = 0;
  for (auto _ : state) {
    ++n;
    // Fresh exposures run 201, 202 and so on, and repeat only after 4000 iterations. In the cached
    // case odd n pairs 375 with lens 3 and even n pairs 187 with lens 12, so just two distinct
    // sub-images alternate.
    const uint32_t lines = fresh ? 200 + n % 4000 : (n % 2 ? 375 : 187);
    soc::SendSubImage({n % 2 ? 3 : 12, lines, 3888, 16});
    // Both encoders are drained in every iteration, which keeps the two JPEGs of a pair together.
    if (!Fetch(0, &packs, &bytes) || !Fetch(1, &packs, &bytes)) {
      state.SkipWithError("no frame pair");
      // Leaves the loop rather than the function, so the shutdown calls below still run.
      break;
    }
  }
  // One item is one pair, while the byte count covers both JPEGs.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(bytes);
  SAMPLE_COMM_ISP_Stop();
  SAMPLE_COMM_SYS_Exit();
}
// Real time is measured because the loop spends time blocked in poll, which CPU time would leave
// out.
BENCHMARK(BM_SocEncoderPairs)->Arg(1)->Arg(0)->ArgName("fresh")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
