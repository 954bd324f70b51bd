#include "tests/support/StitchableCapture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/CaptureFixtures.h"
#include "tests/support/SyntheticCapture.h"

namespace testsupport {

namespace {

// Raise when MakeStitchableCapture changes: older cached files are then
// ignored.
constexpr int kCaptureVersion = 3;

// In one read: a kept capture is some hundred megabytes.
Bytes ReadCachedBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return Bytes();
  const std::streamoff size = in.tellg();
  if (size <= 0) return Bytes();
  Bytes bytes(static_cast<size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) return Bytes();
  return bytes;
}

// Writes bytes to path through a temporary name; false when it fails.
bool WriteCached(const std::string& path, const std::string& bytes) {
  const std::string part = path + "." + std::to_string(getpid()) + ".part";
  bool written;
  {
    std::ofstream out(part, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    written = out.good();
  }
  if (!written || std::rename(part.c_str(), path.c_str()) != 0) {
    std::remove(part.c_str());
    return false;
  }
  return true;
}

// Holds an exclusive lock on path + ".lock" while it lives, so that of the
// test processes that find a capture missing one makes it and the others
// wait for its file instead of making it too.
class CacheLock {
public:
  explicit CacheLock(const std::string& path) : fd_(open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~CacheLock() {
    if (fd_ >= 0) close(fd_);
  }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

private:
  int fd_;
};

Bytes LoadOrBuild() {
  std::error_code ignored;
  std::filesystem::create_directories(TEST_CAPTURE_CACHE_DIR, ignored);
  const std::string path =
      std::string(TEST_CAPTURE_CACHE_DIR) + "/stitchable-v" + std::to_string(kCaptureVersion) + ".ori";
  Bytes bytes = ReadCachedBytes(path);
  if (!bytes.empty()) return bytes;
  const CacheLock lock(path);
  bytes = ReadCachedBytes(path);
  if (!bytes.empty()) return bytes;
  bytes = WriteOri(MakeStitchableCapture());
  WriteCached(path, std::string(bytes.begin(), bytes.end()));
  return bytes;
}

}  // namespace

bool RenderedCapture(SyntheticSceneKind kind, Bytes* bytes, SyntheticTruth* truth) {
  SyntheticOptions options;
  options.scene = kind;
  return RenderedCapture(options, std::string("rendered-") + (kind == SyntheticSceneKind::kRoom ? "room" : "sphere") + "-v1",
                         bytes, truth);
}

bool RenderedCapture(const SyntheticOptions& options, const std::string& name, Bytes* bytes, SyntheticTruth* truth) {
  std::error_code ignored;
  std::filesystem::create_directories(TEST_CAPTURE_CACHE_DIR, ignored);
  const std::string base = std::string(TEST_CAPTURE_CACHE_DIR) + "/" + name;
  *bytes = ReadCachedBytes(base + ".ori");
  if (!bytes->empty() && ReadSyntheticTruth(base + ".truth.txt", truth, nullptr)) return true;
  const CacheLock lock(base);
  *bytes = ReadCachedBytes(base + ".ori");
  if (!bytes->empty() && ReadSyntheticTruth(base + ".truth.txt", truth, nullptr)) return true;

  SyntheticCapture synthetic;
  if (!MakeSyntheticCapture(options, &synthetic, nullptr)) return false;
  *bytes = WriteOri(synthetic.capture);
  *truth = synthetic.truth;
  const std::string truthPart = base + ".truth.txt." + std::to_string(getpid());
  if (WriteSyntheticTruth(*truth, truthPart, nullptr)) {
    if (std::rename(truthPart.c_str(), (base + ".truth.txt").c_str()) == 0)
      WriteCached(base + ".ori", std::string(bytes->begin(), bytes->end()));
    else
      std::remove(truthPart.c_str());
  }
  return true;
}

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
