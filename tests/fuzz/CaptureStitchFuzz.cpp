// The preview stitch of whatever the capture reader accepts: the reader
// refuses the bytes, or the job ends with 0 or one of its negative codes.
// Only the lens previews are decoded and written (output type 20), and only
// of captures whose previews stop after a few lenses, which keeps one run
// cheap.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "stitch/core/RawFileReader.h"
#include "stitch/job/LumiskApi.h"
#include "tests/fuzz/FuzzCaptures.h"
#include "tests/fuzz/FuzzScratch.h"

namespace {

constexpr int kPreviewsOnly = 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (fuzzsupport::LeadingPreviewLenses(data, size) > fuzzsupport::kMaxStitchedLenses) return 0;
  std::vector<unsigned char> buffer(data, data + size);
  LumiskReader handle = InitRawFileReader(buffer.data(), static_cast<int>(buffer.size()));
  UpdateRawFileReader(handle, static_cast<int>(buffer.size()));
  // A capture the reader refuses never reaches the job.
  if (static_cast<RawFileReader*>(handle)->ReadRawFile() == 0) {
    static const std::string out = fuzzsupport::ScratchSubfolder("out");
    unsigned char status[16] = {};
    const int result = MakePanoramaBuf(2, 0, handle, out.c_str(), "2024-05-17_10.20.30", 0, -1.0, 0.0, 1.25, 1.0, 1.0,
                                       1.0, 1.0, kPreviewsOnly, 0, 0, 80, 0, 0, 0, "", 1, 0, status);
    if (result > 0) std::abort();
    fuzzsupport::ClearFolder(out);
  }
  CleanRawFileReader(handle);
  return 0;
}
