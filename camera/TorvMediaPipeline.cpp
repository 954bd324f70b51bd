// The camera's media chain (see TorvMediaPipeline.h).
#include "camera/TorvMediaPipeline.h"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "camera/TorvLog.h"
#include "camera/TorvRecorder.h"
#include "camera/sample_comm.h"
#include "platform/TorvSys.h"

namespace {

constexpr VPSS_GRP kGroup = 0;
constexpr VPSS_CHN kVpssFull = 0, kVpssHalf = 1;

// Closes the file on every return path of fun; unique_ptr does not call it for a null pointer.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

// A failed read is only printed. The record starts zeroed, so the prints and HI_PQ_BIN_Init never
// see indeterminate values.
void ReadTuningRegisters() {
  ISP_REG_ATTR_S regs{};
  const HI_S32 rc = HI_MPI_ISP_GetISPRegAttr(0, &regs);
  if (rc != HI_SUCCESS) std::printf("HI_MPI_ISP_GetISPRegAttr error! errno(0x%x)\n", rc);
  std::printf("IspRegAddr:0x%x, IspRegSize:0x%x\n", regs.u32IspRegAddr, regs.u32IspRegSize);
  std::printf("IspExtRegAddr:0x%x, IspExtRegSize:0x%x\n", regs.u32IspExtRegAddr, regs.u32IspExtRegSize);
  std::printf("AeExtRegAddr:0x%x, AeExtRegSize:0x%x\n", regs.u32AeExtRegAddr, regs.u32AeExtRegSize);
  std::printf("AwbExtRegAddr:0x%x, AwbExtRegSize:0x%x\n", regs.u32AwbExtRegAddr, regs.u32AwbExtRegSize);
  HI_PQ_BIN_Init(kTorvPqChipId, &regs);
}

// Each setting is read, changed in one field and written back, so the other fields keep their
// values. When the read fails the write is skipped, because the local record was never
// initialised.
void SetViExtras() {
  VI_DCI_PARAM_S dci;
  if (HI_MPI_VI_GetDCIParam(0, &dci) == HI_SUCCESS) {
    dci.bEnable = HI_FALSE;
    HI_MPI_VI_SetDCIParam(0, &dci);
  }
  VI_CSC_ATTR_S csc;
  if (HI_MPI_VI_GetCSCAttr(0, &csc) == HI_SUCCESS) {
    csc.enViCscType = VI_CSC_TYPE_601;
    HI_MPI_VI_SetCSCAttr(0, &csc);
  }
}

// Read end and write end of the pipe between ForwardSignal and SignalThread; -1 means it has not
// been made yet.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, so it uses only write and _exit, which are allowed there. The signal
// number travels as one byte. If it cannot be handed over, the process ends at once instead of
// losing the signal.
void ForwardSignal(int signo) {
  const unsigned char b = static_cast<unsigned char>(signo);
  if (::write(g_signalPipe[1], &b, 1) != 1) _exit(-1);
}

// Blocks until ForwardSignal writes a byte, then does the shutdown in ordinary thread context,
// where locks and stdio may be used. A read that returns no byte, for example an interrupted one,
// is tried again.
void* SignalThread(void*) {
  for (;;) {
    unsigned char b;
    const ssize_t n = ::read(g_signalPipe[0], &b, 1);
    if (n == 1) SAMPLE_VENC_HandleSig(b);
  }
  return nullptr;
}

}  // namespace

// Each failure is printed and ends only this step; the caller gets no result and carries on
// building the chain.
void fun() {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(torvsys::MapPath("fixfile.bin").c_str(), "rb"));
  if (!file) {
    std::printf("fixfile.bin nonexist!!!\n");
    return;
  }
  long size = -1;
  // A failed seek or ftell leaves size at -1, which selects the null buffer below and ends in the
  // "malloc error" branch. The extra byte in the allocation keeps the request above zero for an
  // empty file.
  if (std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
  std::rewind(file.get());
  std::unique_ptr<HI_U8, decltype(&std::free)> buffer(
      static_cast<HI_U8*>(size >= 0 ? std::malloc(static_cast<size_t>(size) + 1) : nullptr), &std::free);
  if (!buffer) {
    std::printf("malloc error\n");
    return;
  }
  if (std::fread(buffer.get(), 1, static_cast<size_t>(size), file.get()) != static_cast<size_t>(size)) {
    std::printf("read erro\n");
    return;
  }
  const HI_S32 rc = HI_PQ_BIN_ParseBinData(buffer.get(), static_cast<HI_U32>(size));
  if (rc != HI_SUCCESS) std::printf("HI_PQ_BIN_ParseBinData error! errno(0x%x)\n", rc);
}

// Each failing step jumps to end with its code in rc, and the flags tell the tear-down how far the
// start got. C++ forbids a goto past an initialised variable that is still in scope at the label,
// so such variables are declared before the first jump or inside a block of their own.
int SAMPLE_VENC_1080P_MJPEG_JPEG(TagControlSignals* ctrlSigs) {
  const VIDEO_NORM_E norm = VIDEO_ENCODING_MODE_AUTO;
  bool viStarted = false, groupStarted = false, viBound = false, halfEnabled = false;
  SAMPLE_VI_CONFIG_S viConfig{SONY_IMX226_LVDS_4K_30FPS, norm, ROTATE_NONE, WDR_MODE_NONE, 0.0f};
  SIZE_S picSize{};
  HI_S32 rc;

  // 1. System and one common pool of full-size YUV blocks.
  PIC_SIZE_E sizeCode = PIC_UHD4K;
  // Passes the size code by address, so the sensor's size can replace the 4K default. The pool's
  // block size and later picSize both derive from it and so agree.
  SAMPLE_COMM_VI_GetSizeBySensor(&sizeCode);
  VB_CONF_S vb;
  std::memset(&vb, 0, sizeof vb);
  vb.u32MaxPoolCnt = kTorvVbMaxPools;
  vb.astCommPool[0].u32BlkSize =
      SAMPLE_COMM_SYS_CalcPicVbBlkSize(norm, sizeCode, PIXEL_FORMAT_YUV_SEMIPLANAR_420, kTorvSysAlign);
  vb.astCommPool[0].u32BlkCnt = kTorvVbBlocks;
  rc = SAMPLE_COMM_SYS_Init(&vb);
  if (rc != HI_SUCCESS) {
    TORV_LOG("SAMPLE_COMM_SYS_Init error\n");
    goto end;
  }

  // 2. Video input with the ISP and its thread.
  rc = SAMPLE_COMM_VI_StartVi(&viConfig);
  if (rc != HI_SUCCESS) {
    TORV_LOG("SAMPLE_COMM_VI_StartVi error\n");
    goto end;
  }
  // Set only after success, so a failed StartVi is not followed by StopVi.
  viStarted = true;

  // 3. ISP tuning, 4. VI extras.
  ReadTuningRegisters();
  // Comes after ReadTuningRegisters, which initialises the tuning library with the register
  // addresses before any data is parsed.
  fun();
  SetViExtras();

  // 5. VPSS group, bound to the video input, with its two channels.
  rc = SAMPLE_COMM_SYS_GetPicSize(norm, sizeCode, &picSize);
  if (rc != HI_SUCCESS) {
    TORV_LOG("SAMPLE_COMM_SYS_GetPicSize error\n");
    goto end;
  }
  {
    VPSS_GRP_ATTR_S grp;
    std::memset(&grp, 0, sizeof grp);
    grp.u32MaxW = picSize.u32Width;
    grp.u32MaxH = picSize.u32Height;
    grp.enPixFmt = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    grp.bNrEn = HI_TRUE;
    grp.bIeEn = grp.bDciEn = grp.bHistEn = grp.bEsEn = HI_FALSE;
    grp.enDieMode = VPSS_DIE_MODE_NODIE;
    rc = SAMPLE_COMM_VPSS_StartGroup(kGroup, &grp);
    if (rc != HI_SUCCESS) {
      TORV_LOG("SAMPLE_COMM_VPSS_StartGroup error\n");
      goto end;
    }
  }
  groupStarted = true;
  rc = SAMPLE_COMM_VI_BindVpss(viConfig.enViMode);
  if (rc != HI_SUCCESS) {
    TORV_LOG("SAMPLE_COMM_VI_BindVpss error\n");
    goto end;
  }
  // From here on the tear-down also disables both VPSS channels, even when enabling them stops
  // part way.
  viBound = true;
  {
    VPSS_CHN_ATTR_S attr;
    std::memset(&attr, 0, sizeof attr);
    attr.s32SrcFrameRate = -1;
    attr.s32DstFrameRate = -1;
    VPSS_CHN_MODE_S mode;
    std::memset(&mode, 0, sizeof mode);
    mode.enChnMode = VPSS_CHN_MODE_USER;
    mode.u32Width = picSize.u32Width;
    mode.u32Height = picSize.u32Height;
    mode.bDouble = HI_FALSE;
    mode.enPixelFormat = PIXEL_FORMAT_YUV_SEMIPLANAR_420;
    mode.enCompressMode = COMPRESS_MODE_NONE;
    rc = SAMPLE_COMM_VPSS_EnableChn(kGroup, kVpssFull, &attr, &mode, nullptr);
    if (rc != HI_SUCCESS) {
      TORV_LOG("SAMPLE_COMM_VPSS_EnableChn error\n");
      goto end;
    }
    // The second channel reuses the same mode with only the size halved: 3264 x 2448 becomes 1632
    // x 1224.
    mode.u32Width = picSize.u32Width / 2;
    mode.u32Height = picSize.u32Height / 2;
    rc = SAMPLE_COMM_VPSS_EnableChn(kGroup, kVpssHalf, &attr, &mode, nullptr);
    if (rc != HI_SUCCESS) {
      TORV_LOG("SAMPLE_COMM_VPSS_EnableChn error\n");
      goto end;
    }
  }
  // From here on the tear-down unbinds and stops both encoders, whichever of the steps below
  // fails.
  halfEnabled = true;

  // 6. The encoders, each bound to its VPSS channel.
  rc = SAMPLE_COMM_VENC_SnapStart_2(kTorvVencFull, &picSize, kTorvFullQuality);
  if (rc != HI_SUCCESS) {
    TORV_LOG("SAMPLE_COMM_VENC_SnapStart_2 error\n");
    goto end;
  }
  rc = SAMPLE_COMM_VENC_BindVpss(kTorvVencFull, kGroup, kVpssFull);
  if (rc != HI_SUCCESS) {
    TORV_LOG("SAMPLE_COMM_VENC_BindVpss error\n");
    goto end;
  }
  rc = SAMPLE_COMM_VENC_SnapStart(kTorvVencHalf, &picSize, kTorvHalfQuality);
  if (rc != HI_SUCCESS) {
    TORV_LOG("SAMPLE_COMM_VENC_SnapStart error\n");
    goto end;
  }
  rc = SAMPLE_COMM_VENC_BindVpss(kTorvVencHalf, kGroup, kVpssHalf);
  if (rc != HI_SUCCESS) {
    TORV_LOG("SAMPLE_COMM_VENC_BindVpss error\n");
    goto end;
  }

  // 7. The recorder loop until the quit.
  rc = TorvVencSnapProcess(ctrlSigs);
  // Runs whatever the loop returned, while the encoders and their bindings still exist; rc keeps
  // the loop's result.
  TorvCaptureEnd();

end:
  // Tear-down in reverse order of what was started.
  if (halfEnabled) {
    // Each encoder is unbound before it is stopped, so its VPSS channel no longer feeds it.
    SAMPLE_COMM_VENC_UnBindVpss(kTorvVencFull, kGroup, kVpssFull);
    SAMPLE_COMM_VENC_Stop(kTorvVencFull);
    SAMPLE_COMM_VENC_UnBindVpss(kTorvVencHalf, kGroup, kVpssHalf);
    SAMPLE_COMM_VENC_Stop(kTorvVencHalf);
  }
  if (viBound) {
    SAMPLE_COMM_VPSS_DisableChn(kGroup, kVpssFull);
    SAMPLE_COMM_VPSS_DisableChn(kGroup, kVpssHalf);
    SAMPLE_COMM_VI_UnBindVpss(viConfig.enViMode);
  }
  if (groupStarted) SAMPLE_COMM_VPSS_StopGroup(kGroup);
  if (viStarted) SAMPLE_COMM_VI_StopVi(&viConfig);
  // Runs on every path, including a failed system start. The tear-down calls leave rc alone, so
  // the caller sees the first failure or the loop's result.
  SAMPLE_COMM_SYS_Exit();
  return rc;
}

void SAMPLE_VENC_HandleSig(int signo) {
  if (signo != SIGINT && signo != SIGTERM) return;
  SAMPLE_COMM_ISP_Stop();
  SAMPLE_COMM_SYS_Exit();
  std::printf("\033[0;31mprogram termination abnormally!\033[0;39m\n");
  // _Exit does not flush stdio, so output still buffered in any stream, the debug file included,
  // has to be pushed out here.
  std::fflush(nullptr);
  // Other threads still run: end without the static destructors they may need.
  std::_Exit(-1);
}

void TorvInstallSignalHandler() {
  // A repeated call keeps the existing pipe and only sets the handlers again. On the first call
  // the handlers go in last, once the pipe and its reader exist.
  if (g_signalPipe[0] < 0) {
    if (::pipe(g_signalPipe) != 0) return;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, SignalThread, nullptr) != 0) return;
    pthread_detach(thread);
  }
  std::signal(SIGINT, ForwardSignal);
  std::signal(SIGTERM, ForwardSignal);
}

int SAMPLE_VENC_1080P_MJPEG_JPEG_set_NR(HI_U8 threshold) {
  ISP_NR_ATTR_S nr{};
  // Reads the current attributes first, so that the write below changes only the two thresholds.
  HI_MPI_ISP_GetNRAttr(0, &nr);
  nr.stManual.u8Thresh = threshold;
  nr.stManual.u8ThreshLong = threshold;
  HI_MPI_ISP_SetNRAttr(0, &nr);
  return 0;
}

// A null pointer leaves that group of values as it was read. The YUV part is set to manual
// operation even when yuv is null.
int SAMPLE_VENC_1080P_MJPEG_JPEG_set_Sharpen(const ISP_BAYER_SHARPEN_MANUAL_S* bayer,
                                             const ISP_BAYER_SHARPEN_EXTRA_S* extra,
                                             const ISP_YUV_SHARPEN_MANUAL_S* yuv) {
  ISP_BAYER_SHARPEN_ATTR_S b{};
  HI_MPI_ISP_GetBayerSharpenAttr(0, &b);
  if (bayer) b.stManual = *bayer;
  if (extra) b.stManualExtra = *extra;
  HI_MPI_ISP_SetBayerSharpenAttr(0, &b);
  ISP_YUV_SHARPEN_ATTR_S y{};
  HI_MPI_ISP_GetYuvSharpenAttr(0, &y);
  y.enOpType = OP_TYPE_MANUAL;
  if (yuv) y.stManual = *yuv;
  HI_MPI_ISP_SetYuvSharpenAttr(0, &y);
  return 0;
}
