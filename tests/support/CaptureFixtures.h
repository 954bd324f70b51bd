// Capture files and folders for the tests of the programs that download and
// stitch captures: a temporary folder that cleans itself up, and valid (or
// deliberately broken) captures of a chosen size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/OriWriter.h"

namespace testsupport {

// The name of the fixture captures (the date and time of OriCapture::Make).
constexpr const char* kFixtureCaptureName = "2024-05-17_10.20.30";

// A fresh folder under the test program's temporary folder (TEST_TMPDIR, else
// TMPDIR or /tmp), removed with all it holds when the object goes. Path()
// ends with "/".
class TempFolder {
public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& Path() const { return path_; }
  // Path() + name; with subfolder true the folder is created.
  std::string Sub(const std::string& name, bool subfolder = false) const;

private:
  std::string path_;
};

// Writes a 25-lens, 3-exposure capture with its JPEGs out of index order and
// its thumbnail chunk padded so that the file holds at least minBytes;
// fault breaks it as OriWriter does. Its preview and full-size frames are
// plain gray pictures, so that a stitch can decode them; the previews stand
// last in the data, the last lens first. False when it cannot be
// written.
bool WriteCaptureOfSize(const std::string& path, int64_t minBytes, OriFault fault = OriFault::None);

// A plain gray JPEG at the preview size (1632 x 1224) and at the full size
// (3264 x 2448), 4:2:0, built once; each compresses to a few kilobytes, so a
// capture can carry them at every lens and exposure.
const Bytes& GrayPreviewFrame();
const Bytes& GrayFullFrame();
// Gives every lens and exposure of the capture the gray full-size frame, so
// that the full-resolution thread of a stitch can decode them (for the
// column kinds, every position that holds a preview).
void AddGrayFullFrames(OriCapture& capture);

// Names of the entries of a folder (without "." and ".."), sorted.
std::vector<std::string> ListFolder(const std::string& folder);

// Compares two capture files frame by frame through the stitching library's
// reader: empty when both parse and hold the same frames under every index
// entry, else what differs.
std::string CompareCaptureFrames(const std::string& pathA, const std::string& pathB);

// The whole content of a file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
// Writes bytes as the whole content of a file; false when it cannot.
bool WriteWholeFile(const std::string& path, const Bytes& bytes);

}  // namespace testsupport
