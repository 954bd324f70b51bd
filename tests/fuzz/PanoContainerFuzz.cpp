// The .pno container readers and the conversion of a container into one
// JPEG on any bytes: a reader returns one of its codes; a conversion either
// succeeds with the JPEG in place or fails leaving no JPEG and no temporary
// file behind. The depth outputs' picture reader does the same, and takes
// no buffer smaller than the container's full-size picture.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "stitch/job/LumiskApi.h"
#include "stitch/output/PanoJpegFiles.h"
#include "stitch/output/PanoFileReading.h"
#include "tests/fuzz/FuzzScratch.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool IsReadResult(int result) {
  return result == kPanoRead || result == kPanoCannotOpen || result == kPanoShort || result == kPanoWrongMagic ||
         result == kPanoCheckFailed || result == kPanoChunkMissing;
}

void WriteContainer(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  Require(f && (size == 0 || std::fwrite(data, 1, size, f) == size) && std::fclose(f) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = fuzzsupport::ScratchSubfolder("pno");
  fuzzsupport::ClearFolder(folder);
  const std::string pno = folder + "pano.pno", jpg = folder + "pano.jpg";
  WriteContainer(pno, data, size);

  TagPanoramaFileInfo info;
  Require(IsReadResult(ReadPanoFileInfo(info, pno.c_str())));
  std::unique_ptr<PanoFileContents> contents(new PanoFileContents);
  const int read = ReadPanoFile(*contents, pno.c_str());
  Require(IsReadResult(read));

  // Both subsamplings are asked for: a container's tiles match one of them.
  for (int jpegType = 0; jpegType <= 1; ++jpegType) {
    fuzzsupport::ClearFolder(folder);
    WriteContainer(pno, data, size);
    const int result = ConvertPNOtoJPG(pno.c_str(), jpg.c_str(), jpegType, 60);
    Require(result <= 0 && result >= -6);
    if (read != kPanoRead) Require(result == -1);
    // Nothing but the container and a complete JPEG stays in the folder.
    Require(fuzzsupport::FileExists(jpg) == (result == 0));
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      (void)entry;
      ++entries;
    }
    Require(entries == (result == 0 ? 2 : 1));
  }

  if (read != kPanoRead) return 0;
  const int top = contents->info.max_zoom_level;
  const size_t need = size_t{3} * contents->info.level_width[top] * contents->info.level_height[top];
  // Containers of a few tiles only: a picture of their full size.
  if (need == 0 || need > (size_t{400} << 20)) return 0;
  std::vector<unsigned char> picture(need);
  fuzzsupport::ClearFolder(folder);
  WriteContainer(pno, data, size);
  Require(WritePanoViewJpg(picture.data(), need - 1, pno.c_str(), jpg.c_str(), 0, 90, 0) ==
          kPanoJpegPictureTooSmall);
  Require(!fuzzsupport::FileExists(jpg));
  const int view = WritePanoViewJpg(picture.data(), need, pno.c_str(), jpg.c_str(), 0, 90, 0);
  Require(view <= kPanoJpegDone && view >= kPanoJpegWriteFailed);
  Require(fuzzsupport::FileExists(jpg) == (view == kPanoJpegDone));
  return 0;
}
