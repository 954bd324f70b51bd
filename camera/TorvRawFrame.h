// One Bayer frame of the video input, read before the ISP through the
// device's dump channel: 16-bit samples with the 10-bit value in the top
// bits, copied row by row from the frame's physical memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/soc/MediaSdk.h"

// Dumps one frame of VI device 0 into rawBuf (room for rawBufSize samples).
// 0, or the failing media call's code (-1 for a frame that does not fit or
// cannot be mapped).
HI_S32 TorvDumpRaw(uint16_t* rawBuf, size_t rawBufSize);

// The steps: VI_DumpBayer keeps and sets the VI dump register, enables the
// device's Bayer dump, takes the second frame of the dump channel and
// restores both, also after a failure; sample_bayer_dump copies a frame
// (width x height samples, rows at the frame's stride in bytes) when it fits.
HI_S32 VI_DumpBayer(VI_DEV viDev, uint16_t* rawBuf, size_t rawBufSize);
HI_S32 sample_bayer_dump(const VIDEO_FRAME_S* frame, uint16_t* rawBuf, size_t rawBufSize);

// Maps `size` bytes of physical memory from `physAddr` (any address; whole
// pages are mapped) through "/dev/mem", which is closed again at once. Null
// on failure ("/dev/mem" closed as well).
void* COMM_SYS_Mmap(uint64_t physAddr, size_t size);
// Unmaps what COMM_SYS_Mmap returned for the same size.
void COMM_SYS_Munmap(void* virtAddr, size_t size);
