// What the stitch targets share: how many lenses of a capture carry a
// preview. A job decodes one preview of 1632 x 1224 per lens in order and
// ends at the first lens without one, so that the lenses before it set the
// cost of a run; the targets stitch only captures of a few, which keeps a run
// short enough to fuzz many within a bounded time (a preview stitch of all
// 25 lenses takes seconds under the sanitizers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stitch/core/RawFileReader.h"

namespace fuzzsupport {

// Captures whose previews reach past this many lenses are not stitched.
constexpr int kMaxStitchedLenses = 2;

// The lenses, counted from lens 0, that have a preview of some exposure;
// -1 when the reader refuses the bytes.
inline int LeadingPreviewLenses(const uint8_t* data, size_t size) {
  std::vector<unsigned char> buffer(data, data + size);
  RawFileReader reader;
  reader.SetBufferSource(buffer.data(), static_cast<int>(buffer.size()));
  reader.SetValidLength(static_cast<int>(buffer.size()));
  if (reader.ReadRawFile() != 0) return -1;
  int lenses = 0;
  for (; lenses < reader.positionCount; ++lenses) {
    bool preview = false;
    for (int e = 0; e < reader.ExposureCount() && !preview; ++e) preview = reader.GetJpgFileSize(1, lenses, e) > 0;
    if (!preview) break;
  }
  return lenses;
}

}  // namespace fuzzsupport
