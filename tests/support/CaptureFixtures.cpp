/*
 * Supplies tests with temporary folders, capture files and small file helpers. WriteCaptureOfSize
 * fills a capture with shared gray frames, reorders its data, pads it to the wanted size and
 * writes it out, while CompareCaptureFrames reads two such files back and reports the first
 * difference. The gray frames are encoded once on first use and handed out by reference. The
 * helpers report trouble through an empty or false result or a text, so callers have to check what
 * they get.
 */
#include "tests/support/CaptureFixtures.h"

#include "stitch/core/RawFileReaderFileOnly.h"

#include <dirent.h>
#include <ftw.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace testsupport {

namespace {

// Callback for nftw: a non-zero return stops the walk, so the first entry that cannot be removed
// leaves the rest in place.
int RemoveEntry(const char* path, const struct stat*, int, FTW*) { return std::remove(path); }

}  // namespace

TempFolder::TempFolder() {
  // The test program's own temporary folder when it has one.
  const char* base = std::getenv("TEST_TMPDIR");
  // A variable that is set but empty counts as not set.
  if (!base || !*base) base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/torvan-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable buffer with its own
  // terminating null.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // When no folder can be made, path_ stays empty, and the destructor then removes nothing.
  if (mkdtemp(name.data())) path_ = std::string(name.data()) + "/";
}

TempFolder::~TempFolder() {
  // FTW_DEPTH visits the contents before their folder, which must be empty to be removed. FTW_PHYS
  // does not follow symbolic links, so a link goes but its target stays. 16 limits the folders
  // held open at once, not the depth.
  if (!path_.empty()) nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempFolder::Sub(const std::string& name, bool subfolder) const {
  const std::string path = path_ + name;
  // Makes one level, so the parent has to exist; the result is not reported.
  if (subfolder) mkdir(path.c_str(), 0755);
  return path;
}

const Bytes& GrayPreviewFrame() {
  // The static is built on the first call, once even with several threads, and the reference stays
  // valid until the program ends.
  static const Bytes frame = [] {
    std::vector<uint8_t> rgb(static_cast<size_t>(kOriHalfWidth) * kOriHalfHeight * 3, 118);
    return EncodeJpegRgb(rgb.data(), kOriHalfWidth, kOriHalfHeight, 85);
  }();
  return frame;
}

const Bytes& GrayFullFrame() {
  static const Bytes frame = [] {
    std::vector<uint8_t> rgb(static_cast<size_t>(kOriFullWidth) * kOriFullHeight * 3, 118);
    return EncodeJpegRgb(rgb.data(), kOriFullWidth, kOriFullHeight, 95);
  }();
  return frame;
}

// For deviceId 10 and up, a position counts as used when it holds a preview, so the previews must
// be in place before this call.
void AddGrayFullFrames(OriCapture& capture) {
  // Every position of a 25-lens capture; the positions of the column kinds
  // that hold a preview (their 36 positions include unused ones).
  for (int lens = 0; lens < capture.Positions(); ++lens)
    for (int exposure = 0; exposure < capture.Exposures(); ++exposure)
      if (capture.header.deviceId < 10 || !capture.Frame(1, lens, exposure).empty())
        capture.Frame(2, lens, exposure) = GrayFullFrame();
}

bool WriteCaptureOfSize(const std::string& path, int64_t minBytes, OriFault fault) {
  OriCapture capture = OriCapture::Make();
  // Frames a stitch can decode, whichever exposures it selects.
  for (int lens = 0; lens < capture.LensCount(); ++lens)
    for (int exposure = 0; exposure < capture.Exposures(); ++exposure) capture.Frame(1, lens, exposure) = GrayPreviewFrame();
  AddGrayFullFrames(capture);
  // Out of index order: the full-size frames shuffled, then the previews from
  // the last lens to the first, so that no lens can be decoded before nearly
  // all the frame data has arrived.
  capture.ShuffleData(7);
  // Index entries below this number are previews: with 25 positions and 3 exposures, 0 to 74. The
  // loop below keeps the other entries in their shuffled order.
  const int previewEntries = capture.Positions() * capture.Exposures();
  std::vector<int> order;
  for (int entry : capture.dataOrder)
    if (entry >= previewEntries) order.push_back(entry);
  // Appends the previews from the last lens down to lens 0, each with its exposures in rising
  // order.
  for (int lens = capture.LensCount() - 1; lens >= 0; --lens)
    for (int exposure = 0; exposure < capture.Exposures(); ++exposure) order.push_back(capture.Entry(1, lens, exposure));
  capture.dataOrder = order;
  // The capture is serialized once just to measure it, without the fault. If that gives 1500000
  // bytes and 2000000 are wanted, the thumbnail grows by 500000; a capture already large enough is
  // left as it is.
  const int64_t plain = static_cast<int64_t>(WriteOri(capture).size());
  // Bytes behind the thumbnail JPEG's end are never decoded by anyone.
  if (plain < minBytes) capture.thumbnail.resize(capture.thumbnail.size() + static_cast<size_t>(minBytes - plain));
  OriWriteOptions options;
  options.fault = fault;
  return WriteOriFile(path, capture, options);
}

std::vector<std::string> ListFolder(const std::string& folder) {
  std::vector<std::string> names;
  // A folder that cannot be opened gives the same empty list as an empty one.
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.push_back(entry->d_name);
    }
    closedir(dir);
  }
  // readdir returns entries in no set order, so sorting makes the list comparable between runs.
  std::sort(names.begin(), names.end());
  return names;
}

bool WriteWholeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so an error that shows up just then is still seen by good().
  out.close();
  return out.good();
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  // Opened at its end, the file's position is its size; -1 stands for a file that did not open.
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (size < 0) return std::string();
  std::string bytes(static_cast<size_t>(size), '\0');
  in.seekg(0);
  in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

std::string CompareCaptureFrames(const std::string& pathA, const std::string& pathB) {
  RawFileReaderFileOnly a(pathA.c_str()), b(pathB.c_str());
  // Both files must parse before their counts and frames can be used.
  if (a.ReadRawFile() != 0) return pathA + " does not parse";
  if (b.ReadRawFile() != 0) return pathB + " does not parse";
  if (a.positionCount != b.positionCount || a.ExposureCount() != b.ExposureCount()) return "different layouts";
  for (int type = 1; type <= 2; ++type)
    for (int cam = 0; cam < a.positionCount; ++cam)
      for (int hdr = 0; hdr < a.ExposureCount(); ++hdr) {
        const int size = a.GetJpgFileSize(type, cam, hdr);
        // Names the frame as type/position/exposure, so "2/4/1" is the full-size frame of position
        // 4, exposure 1.
        const std::string frame = std::to_string(type) + "/" + std::to_string(cam) + "/" + std::to_string(hdr);
        if (b.GetJpgFileSize(type, cam, hdr) != size) return "frame " + frame + ": sizes differ";
        // The sizes are equal here, so a frame absent from both files counts as a match.
        if (size <= 0) continue;
        std::vector<unsigned char> x(static_cast<size_t>(size)), y(static_cast<size_t>(size));
        if (!a.GetJpgFile(x.data(), type, cam, hdr) || !b.GetJpgFile(y.data(), type, cam, hdr) || x != y)
          return "frame " + frame + ": bytes differ";
      }
  return std::string();
}

}  // namespace testsupport
