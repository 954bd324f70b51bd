// Fetches one frame of a JPEG encoder channel of the SoC media kit as a
// recorder does: wait on the channel's descriptor, query the packs, fetch
// the stream, join the packs (each from its offset to its length), release.
#pragma once

#include <poll.h>

#include <cstdint>
#include <vector>

#include "platform/soc/MediaSdk.h"

namespace testsupport {

inline bool FetchVencFrame(VENC_CHN chn, int timeoutMs, std::vector<uint8_t>* jpeg, int* packCount = nullptr) {
  struct pollfd p{HI_MPI_VENC_GetFd(chn), POLLIN, 0};
  if (poll(&p, 1, timeoutMs) != 1) return false;
  VENC_CHN_STAT_S stat{};
  if (HI_MPI_VENC_Query(chn, &stat) != HI_SUCCESS || stat.u32CurPacks == 0) return false;
  std::vector<VENC_PACK_S> packs(stat.u32CurPacks);
  VENC_STREAM_S stream{packs.data(), stat.u32CurPacks, 0};
  if (HI_MPI_VENC_GetStream(chn, &stream, -1) != HI_SUCCESS) return false;
  jpeg->clear();
  for (HI_U32 i = 0; i < stream.u32PackCount; ++i)
    jpeg->insert(jpeg->end(), packs[i].pu8Addr + packs[i].u32Offset, packs[i].pu8Addr + packs[i].u32Len);
  if (packCount) *packCount = static_cast<int>(stream.u32PackCount);
  return HI_MPI_VENC_ReleaseStream(chn, &stream) == HI_SUCCESS;
}

}  // namespace testsupport
