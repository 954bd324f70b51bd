#include "tests/support/StitchableCapture.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace testsupport {

namespace {

// Raise when MakeStitchableCapture changes: older cached files are then
// ignored.
constexpr int kCaptureVersion = 1;

Bytes ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Bytes();
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes LoadOrBuild() {
  const std::string file =
      "stitchable-v" + std::to_string(kCaptureVersion) + "-" + std::to_string(getuid()) + ".ori";
  const std::string path = (std::filesystem::temp_directory_path() / file).string();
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

OriCapture MakeStitchableCapture(int hdrMode, int exposure) {
  OriCapture capture = OriCapture::Make(2, hdrMode);
  for (int lens = 0; lens < capture.LensCount(); ++lens)
    capture.Frame(1, lens, exposure) = MakeTestJpeg(kOriHalfWidth, kOriHalfHeight, 3 * lens + 1, 85,
                                                    "preview lens " + std::to_string(lens));
  return capture;
}

const Bytes& StitchableCaptureBytes() {
  static const Bytes bytes = LoadOrBuild();
  return bytes;
}

}  // namespace testsupport
