#include "tests/support/StitchableCapture.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tests/support/CaptureFixtures.h"
#include "tests/support/SyntheticCapture.h"

namespace testsupport {

namespace {

// Raise when MakeStitchableCapture changes: older cached files are then
// ignored.
constexpr int kCaptureVersion = 3;

Bytes ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Bytes();
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes LoadOrBuild() {
  std::error_code ignored;
  std::filesystem::create_directories(TEST_CAPTURE_CACHE_DIR, ignored);
  const std::string path =
      std::string(TEST_CAPTURE_CACHE_DIR) + "/stitchable-v" + std::to_string(kCaptureVersion) + ".ori";
  Bytes bytes = ReadWholeFile(path);
  if (!bytes.empty()) return bytes;
  bytes = WriteOri(MakeStitchableCapture());
  const std::string part = path + "." + std::to_string(getpid()) + ".part";
  bool written;
  {
    std::ofstream out(part, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    written = out.good();
  }
  if (!written || std::rename(part.c_str(), path.c_str()) != 0) std::remove(part.c_str());
  return bytes;
}

}  // namespace

OriCapture MakeStitchableCapture() {
  SyntheticOptions options;
  options.fullSize = false;  // rendered at preview size only
  SyntheticCapture synthetic;
  std::string error;
  if (!MakeSyntheticCapture(options, &synthetic, &error)) throw std::runtime_error("synthetic capture: " + error);
  // Full-size frames the full-resolution thread can decode: one plain gray
  // picture for every lens and exposure, until a test looks at their content.
  AddGrayFullFrames(synthetic.capture);
  return synthetic.capture;
}

const Bytes& StitchableCaptureBytes() {
  static const Bytes bytes = LoadOrBuild();
  return bytes;
}

}  // namespace testsupport
