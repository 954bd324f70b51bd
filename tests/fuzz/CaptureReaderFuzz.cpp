// The capture reader on any bytes, in file mode and in buffer mode (the
// buffer complete, and for some inputs growing while the reader waits), and
// the file-only reader of the calibration tool. Both modes must agree; an
// accepted capture must hand out every frame its index names, its logo and
// its LiDAR data without reading past anything.
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "stitch/core/RawFileReader.h"
#include "stitch/core/RawFileReaderFileOnly.h"
#include "tests/fuzz/FuzzScratch.h"

namespace {

// A finding that no sanitizer reports: the readers disagree with themselves.
void Require(bool condition) {
  if (!condition) std::abort();
}

unsigned Touch(const unsigned char* p, int n) {
  unsigned sum = 0;
  for (int i = 0; i < n; ++i) sum += p[i];
  return sum;
}

// Every frame of an accepted capture lies inside the frame data, which lies
// inside the source; each is read into a buffer of exactly its size.
template <typename Reader>
void ReadFrames(Reader& reader, int64_t sourceSize) {
  Require(reader.dataOffset >= 0 && int64_t{reader.dataOffset} + reader.dataSize <= sourceSize);
  for (int kind = 1; kind <= 2; ++kind)
    for (int lens = 0; lens < reader.positionCount; ++lens)
      for (int exposure = 0; exposure < reader.ExposureCount(); ++exposure) {
        const int size = reader.GetJpgFileSize(kind, lens, exposure);
        const TagJpgDataIndexInfo& entry = reader.jpgIndex[reader.FrameEntry(kind, lens, exposure)];
        Require(size >= 0 && entry.jpgFileOffset >= 0 && int64_t{entry.jpgFileOffset} + size <= reader.dataSize);
        if (size == 0) continue;
        std::vector<unsigned char> frame(static_cast<size_t>(size));
        Require(reader.GetJpgFile(frame.data(), kind, lens, exposure));
      }
}

void ReadLidar(RawFileReader& reader) {
  // An empty LiDAR chunk is found but holds nothing to read (a depth job
  // takes it as unusable).
  if (!reader.LocateLidarData() || reader.lidarSize == 0) return;
  std::vector<unsigned char> lidar(static_cast<size_t>(reader.lidarSize) + 1);
  Require(reader.ReadLidarData(lidar.data()));
}

int FileMode(const std::string& path, int64_t size) {
  RawFileReader reader;
  reader.SetFileSource(path.c_str());
  const int result = reader.ReadRawFile();
  Require(result <= 0 && result >= -5);
  if (result != 0) return result;
  ReadFrames(reader, size);
  if (const unsigned char* logo = reader.GetLogoFile()) Touch(logo, reader.logoSize);
  ReadLidar(reader);
  return result;
}

int BufferMode(const uint8_t* data, size_t size, bool growing) {
  std::vector<unsigned char> buffer(data, data + size);
  RawFileReader reader;
  reader.SetBufferSource(buffer.data(), static_cast<int>(buffer.size()));
  const int total = static_cast<int>(size);
  std::thread feeder;
  if (growing) {
    // The download arrives in three steps while the reader waits.
    feeder = std::thread([&reader, total] {
      for (int step = 1; step <= 3; ++step) {
        reader.SetValidLength(total * step / 3);
        std::this_thread::yield();
      }
    });
  } else {
    reader.SetValidLength(total);
  }
  const int result = reader.ReadRawFile();
  if (feeder.joinable()) feeder.join();
  Require(result <= 0 && result >= -5);
  if (result != 0) return result;
  ReadFrames(reader, total);
  if (const unsigned char* logo = reader.GetLogoFile()) {
    Require(reader.logoOffset + int64_t{reader.logoSize} <= total);
    Touch(logo, reader.logoSize);
  }
  ReadLidar(reader);
  return result;
}

void FileOnly(const std::string& path, int64_t size) {
  RawFileReaderFileOnly reader(path.c_str());
  const int result = reader.ReadRawFile();
  Require(result <= 0 && result >= -5);
  if (result != 0) return;
  ReadFrames(reader, size);
  std::vector<unsigned char> part;
  if (reader.thumbSize > 0) {
    part.assign(static_cast<size_t>(reader.thumbSize), 0);
    Require(reader.GetThumbFile(part.data()));
  }
  if (reader.logoSize > 0) {
    part.assign(static_cast<size_t>(reader.logoSize), 0);
    Require(reader.GetLogoFile(part.data()));
  }
  if (reader.lidarSize > 0) {
    part.assign(static_cast<size_t>(reader.lidarSize), 0);
    Require(reader.GetLidarFile(part.data()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzzsupport::WriteScratchFile("capture.ori", data, size);
  const int fromFile = FileMode(path, static_cast<int64_t>(size));
  // Buffer mode takes the same bytes to the same answer.
  Require(BufferMode(data, size, false) == fromFile);
  if (size > 0 && data[size - 1] % 8 == 0) Require(BufferMode(data, size, true) == fromFile);
  FileOnly(path, static_cast<int64_t>(size));
  return 0;
}
