/*
 * Copies one Bayer frame from the video input into a caller's buffer of 16-bit samples.
 * VI_DumpBayer switches the hardware to dumping and back around VI_StartBayerData, which fetches
 * two frames and hands the second to sample_bayer_dump. The frame carries a physical address, so
 * its rows are read through a temporary mapping. The first failing step's code travels up as the
 * return value.
 */
#include "camera/TorvRawFrame.h"

#include <fcntl.h>

#include <cstring>

#include "camera/TorvLog.h"
#include "camera/fpga_ctrl.h"
#include "platform/TorvSys.h"

namespace {

constexpr HI_U32 kViDumpRegister = 0x11380210;
constexpr uint64_t kPage = 4096;
constexpr HI_S32 kFrameWaitMs = 2000;

// Takes the second frame of the dump channel and copies it.
HI_S32 VI_StartBayerData(VI_CHN chn, uint16_t* rawBuf, size_t rawBufSize) {
  HI_S32 rc = HI_MPI_VI_SetFrameDepth(chn, 1);
  if (rc != HI_SUCCESS) {
    TORV_LOG("HI_MPI_VI_SetFrameDepth err, vi chn %d \n", chn);
    return rc;
  }
  TorvSleepMs(5);
  VIDEO_FRAME_INFO_S first, second;
  rc = HI_MPI_VI_GetFrame(chn, &first, kFrameWaitMs);
  if (rc != HI_SUCCESS) {
    TORV_LOG("HI_MPI_VI_GetFrame err, vi chn %d \n", chn);
    return rc;
  }
  rc = HI_MPI_VI_GetFrame(chn, &second, kFrameWaitMs);
  // Released before the second fetch is checked, so the first frame goes back to the driver on
  // both outcomes.
  HI_MPI_VI_ReleaseFrame(chn, &first);
  if (rc != HI_SUCCESS) {
    TORV_LOG("get vi chn %d frame err\n", chn);
    return rc;
  }
  rc = sample_bayer_dump(&second.stVFrame, rawBuf, rawBufSize);
  HI_MPI_VI_ReleaseFrame(chn, &second);
  return rc;
}

}  // namespace

void* COMM_SYS_Mmap(uint64_t physAddr, size_t size) {
  const int fd = torvsys::Open("/dev/mem", O_RDWR | O_SYNC);
  if (fd < 0) return nullptr;
  // Address 0x80001234 gives page 0x80001000 and offset 0x234; the mapped length grows by the
  // offset so that the last requested byte is still covered.
  const uint64_t page = physAddr / kPage * kPage;
  const uint64_t offset = physAddr - page;
  void* base = torvsys::MapPhys(fd, page, static_cast<size_t>(offset + size));
  torvsys::Close(fd);  // the mapping outlives the descriptor
  return base ? static_cast<uint8_t*>(base) + offset : nullptr;
}

void COMM_SYS_Munmap(void* virtAddr, size_t size) {
  if (!virtAddr) return;
  // The mapping starts at the page that holds virtAddr (offsets within a
  // page are the same on both sides).
  const uint64_t offset = reinterpret_cast<uintptr_t>(virtAddr) % kPage;
  torvsys::UnmapPhys(static_cast<uint8_t*>(virtAddr) - offset, static_cast<size_t>(offset + size));
}

HI_S32 sample_bayer_dump(const VIDEO_FRAME_S* frame, uint16_t* rawBuf, size_t rawBufSize) {
  const size_t width = frame->u32Width, height = frame->u32Height, stride = frame->u32Stride[0];
  // rawBufSize counts samples, while the stride counts bytes: a row of 3264 samples needs a stride
  // of at least 6528.
  if (width * height > rawBufSize || stride < width * 2 || height == 0) {
    TORV_LOG("bayer frame %zux%zu (stride %zu) does not fit the raw buffer\n", width, height, stride);
    return -1;
  }
  const size_t size = stride * height;  // bytes: the frame's rows and no more
  void* mapped = COMM_SYS_Mmap(frame->u32PhyAddr[0], size);
  if (!mapped) {
    TORV_LOG("COMM_SYS_Mmap error\n");
    return -1;
  }
  const uint8_t* rows = static_cast<const uint8_t*>(mapped);
  // Drops the padding behind each row: source rows lie a stride apart, the copied ones exactly
  // width samples apart.
  for (size_t y = 0; y < height; ++y) std::memcpy(rawBuf + y * width, rows + y * stride, width * 2);
  COMM_SYS_Munmap(mapped, size);
  return HI_SUCCESS;
}

HI_S32 VI_DumpBayer(VI_DEV viDev, uint16_t* rawBuf, size_t rawBufSize) {
  // Read before anything is changed, so that a failure here can return with nothing to undo.
  HI_U32 kept = 0;
  HI_S32 rc = HI_MPI_SYS_GetReg(kViDumpRegister, &kept);
  if (rc != HI_SUCCESS) {
    TORV_LOG("HI_MPI_SYS_GetReg failed, s32Ret = %d!\n", rc);
    return rc;
  }
  rc = HI_MPI_VI_EnableBayerDump(viDev);
  if (rc != HI_SUCCESS) {
    TORV_LOG("HI_MPI_VI_EnableBayerDump failed(0x%x)!\n", static_cast<unsigned>(rc));
    return rc;
  }
  rc = HI_MPI_SYS_SetReg(kViDumpRegister, 1);
  if (rc != HI_SUCCESS) {
    TORV_LOG("HI_MPI_SYS_SetReg failed, s32Ret = 0x%x!\n", static_cast<unsigned>(rc));
  } else {
    rc = VI_StartBayerData(VI_DUMP_CHN_OF_DEV0, rawBuf, rawBufSize);
    if (rc != HI_SUCCESS) TORV_LOG("VI_StartBayerData failed!\n");
  }
  // Reached after a failed register write or dump as well; rc is left alone here, so the caller
  // still gets the earlier code.
  HI_MPI_VI_DisableBayerDump(viDev);
  HI_MPI_SYS_SetReg(kViDumpRegister, kept);
  return rc;
}

HI_S32 TorvDumpRaw(uint16_t* rawBuf, size_t rawBufSize) { return VI_DumpBayer(0, rawBuf, rawBufSize); }
