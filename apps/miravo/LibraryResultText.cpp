/*
 * Turns the numbers of the stitching library and of the JPEG conversion into fixed English texts,
 * and asks the system whether a folder can take new files. A library result is looked up from the
 * narrowest match to the widest: first the unusable output folder, then result, stage and error
 * together, then the result alone. The functions share no state and don't call each other, apart
 * from the small text table for the capture reader's errors.
 */
#include "apps/miravo/LibraryResultText.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "stitch/job/LumiskApi.h"

namespace {

constexpr int kReadStage = 1;     // the capture is being read and checked
constexpr int kPreviewStage = 3;  // previews decode, the full-resolution thread starts
constexpr int kPreviewFailedError = 250;
constexpr int kThreadStartError = 251;

// Each text continues a sentence that starts with the capture's name. The caller lets only 1 to 5
// through, so the empty default isn't reached from there.
const char* CaptureReaderText(int error) {
  switch (error) {
    case 1: return "cannot be opened by the library's reader";
    case 2: return "has a size out of range";
    case 3: return "is not a capture: its magic number is wrong or missing";
    case 4: return "is damaged: a chunk of the container is bad (cut short, or running past the end)";
    case 5: return "is damaged: a chunk the container needs is missing";
    default: return "";
  }
}

}  // namespace

// The same result can mean different things, so the order of the tests matters. Result -3 with
// stage 1 and error 3 is a wrong magic number in the capture; -3 with stage 3 falls through to the
// switch and is a panorama too large for its readers.
LibraryResultMeaning ExplainLibraryResult(int result, int stage, int error) {
  using S = LibraryFailureSubject;
  if (result == LUMISK_OUTPUT_FOLDER_UNUSABLE)
    return {"the panorama folder cannot be used", S::kPanoramaFolder};
  // All three values must agree: the reader's error comes back negated as the result, so error 4
  // counts only with result -4.
  if (stage == kReadStage && error >= 1 && error <= 5 && result == -error)
    return {CaptureReaderText(error), S::kCapture};
  if (stage == kPreviewStage) {
    if (result == -5 && error == kThreadStartError) return {"the preview decode threads did not start", S::kLibrary};
    if (result == -6 && error == kPreviewFailedError)
      return {"is damaged: a lens preview does not decode", S::kCapture};
    if (result == -7 && error == kThreadStartError) return {"the full-resolution thread did not start", S::kLibrary};
  }
  // From here stage and error no longer count. A result without a case gets an empty text, which
  // callers must expect.
  switch (result) {
    case -1: return {"the stitch was cancelled or the panorama file could not be created", S::kPanoramaFolder};
    case -2: return {"the panorama file was written short", S::kPanoramaFolder};
    case -3: return {"the panorama would be too large for its readers; nothing was written", S::kLibrary};
    case -4: return {"the render left no picture to write", S::kLibrary};
    case -8: return {"is damaged: a lens's full-size frame does not decode", S::kCapture};
    case -9: return {"gives lens estimates that are not finite numbers", S::kCapture};
    case LUMISK_PYRAMID_BAD_GEOMETRY: return {"the panorama's tile geometry is out of range", S::kLibrary};
    case LUMISK_PYRAMID_NO_MEMORY: return {"there is no memory for the panorama", S::kLibrary};
    case LUMISK_RENDER_WORKERS_FAILED: return {"the render threads did not start", S::kLibrary};
    case LUMISK_TEMPLATE_UNUSABLE: return {"the stitch template holds no usable record", S::kLibrary};
    case LUMISK_LENS_IMAGE_UNREADABLE:
      return {"a lens image could not be read back from the temporary file", S::kPanoramaFolder};
    case LUMISK_TILE_NOT_ENCODED: return {"a tile could not be encoded", S::kLibrary};
    case LUMISK_TEMPLATE_NOT_WRITTEN: return {"the stitch template file could not be written", S::kLibrary};
    case LUMISK_PREVIEWS_NOT_WRITTEN: return {"the previews could not be written", S::kPanoramaFolder};
    case -100: return {"the stitch was cancelled", S::kLibrary};
    default: return {"", S::kLibrary};
  }
}

const char* ConversionResultText(int result) {
  switch (result) {
    case -1: return "the panorama does not read";
    case -2: return "a tile of the panorama is missing";
    case -3: return "a tile of the panorama does not decode";
    case -4: return "the JPEG could not be encoded";
    case -5: return "no temporary file could be made beside the JPEG";
    case -6: return "the JPEG could not be written";
    default: return "";
  }
}

// Each errno is turned into text straight after the call that set it, before another call can
// change it.
std::string FolderProblem(const std::string& folder) {
  const char* path = folder.empty() ? "." : folder.c_str();
  struct stat info {};
  if (stat(path, &info) != 0) return std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return "not a folder";
  // Making a file in a folder needs both write and search permission. AT_EACCESS asks for the
  // effective user, the one that file creation is checked against.
  if (faccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) != 0) return std::strerror(errno);
  return "";
}
