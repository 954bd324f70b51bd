#include "tests/support/StitchableCapture.h"

#include <stdexcept>

#include "tests/support/CaptureFixtures.h"
#include "tests/support/SyntheticCapture.h"
#include "tests/support/TestCache.h"

namespace testsupport {

namespace {

// Raise when MakeStitchableCapture changes: older cached files are then
// ignored.
constexpr int kCaptureVersion = 3;

Bytes LoadOrBuild() {
  const std::string path = TestCacheDir() + "/stitchable-v" + std::to_string(kCaptureVersion) + ".ori";
  Bytes bytes = ReadCacheFile(path);
  if (!bytes.empty()) return bytes;
  const TestCacheLock lock(path);
  bytes = ReadCacheFile(path);
  if (!bytes.empty()) return bytes;
  bytes = WriteOri(MakeStitchableCapture());
  WriteCacheFile(path, bytes);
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
  const std::string base = TestCacheDir() + "/" + name;
  *bytes = ReadCacheFile(base + ".ori");
  if (!bytes->empty() && ReadSyntheticTruth(base + ".truth.txt", truth, nullptr)) return true;
  const TestCacheLock lock(base);
  *bytes = ReadCacheFile(base + ".ori");
  if (!bytes->empty() && ReadSyntheticTruth(base + ".truth.txt", truth, nullptr)) return true;

  SyntheticCapture synthetic;
  if (!MakeSyntheticCapture(options, &synthetic, nullptr)) return false;
  *bytes = WriteOri(synthetic.capture);
  *truth = synthetic.truth;
  // The truth first: a reader takes the capture only once both are there.
  const std::string truthPart = CachePartName(base + ".truth.txt");
  if (WriteSyntheticTruth(*truth, truthPart, nullptr) && PublishCacheFile(truthPart, base + ".truth.txt"))
    WriteCacheFile(base + ".ori", *bytes);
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
