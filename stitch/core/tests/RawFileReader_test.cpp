/*
 * Builds captures, writes them out as container bytes and checks that the readers give back the
 * same frames, counts and metadata, or the expected error code when the bytes are damaged.
 * WriteOri makes the bytes; BufferReader and CaptureFile then offer them as a memory source and as
 * a file, so that one set of checks runs over both. ReadRawFile comes first in each test that
 * reads frames, because the frame lookups refuse to work until it has succeeded. LiDAR data needs
 * a further LocateLidarData step in RawFileReader, while the file-only reader finds it during
 * ReadRawFile.
 */
#include "stitch/core/RawFileReader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "stitch/core/RawFileReaderFileOnly.h"
#include "tests/support/OriWriter.h"

namespace testsupport {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OriFaultCase; elsewhere a failure would print the raw bytes of the struct.
void PrintTo(const OriFaultCase& c, std::ostream* os) { *os << c.name; }
}  // namespace testsupport

namespace {

using testsupport::Bytes;
using testsupport::OriCapture;
using testsupport::OriFault;
using testsupport::OriFaultCase;

// The process id keeps test processes that run side by side off each other's files. Within one
// process, captures alive at the same time need different names.
std::string TempPath(const std::string& name) {
  return std::string(::testing::TempDir()) + "rfr_" + name + "_" + std::to_string(getpid()) + ".ori";
}

// A reader over an exactly sized copy of the bytes, all of them valid, so
// that any read outside the container shows under the address sanitizer.
struct BufferReader {
  // The reader keeps pointing into buffer, so buffer must not be resized or replaced while the
  // reader is in use. Members are destroyed in reverse order, so the reader goes before the bytes.
  explicit BufferReader(const Bytes& bytes) : buffer(bytes) {
    // data() of an empty vector may be null or not, so the null source is passed explicitly, with
    // capacity 0.
    reader.SetBufferSource(buffer.empty() ? nullptr : buffer.data(), static_cast<int>(buffer.size()));
    // A frame past the valid length makes the reader wait, so with the full size set here no read
    // blocks. The late-frame test lowers it again.
    reader.SetValidLength(static_cast<int>(buffer.size()));
  }
  Bytes buffer;
  RawFileReader reader;
};

// A capture file removed again at the end of the test.
struct CaptureFile {
  CaptureFile(const std::string& name, const Bytes& bytes) : path(TempPath(name)) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
      // An empty capture still leaves a file of zero bytes, since fopen has already created it.
      if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
  }
  ~CaptureFile() { std::remove(path.c_str()); }
  std::string path;
};

// Asks for the size first, because GetJpgFile takes only a pointer and cannot check the room
// behind it. An empty result stands for a bad selector, a frame of size 0 or a failed read alike.
Bytes FrameOf(RawFileReader& reader, int imgType, int camIdx, int hdrIdx) {
  const int size = reader.GetJpgFileSize(imgType, camIdx, hdrIdx);
  if (size <= 0) return {};
  Bytes frame(static_cast<size_t>(size));
  if (!reader.GetJpgFile(frame.data(), imgType, camIdx, hdrIdx)) return {};
  return frame;
}

// Every frame of the capture, read back through the reader, equals what was written.
void ExpectEveryFrame(RawFileReader& reader, OriCapture& cap) {
  // Image kinds count from 1, while positions and exposures count from 0.
  for (int kind = 1; kind <= 2; ++kind)
    for (int lens = 0; lens < cap.Positions(); ++lens)
      for (int e = 0; e < cap.Exposures(); ++e) {
        const Bytes& expected = cap.Frame(kind, lens, e);
        EXPECT_EQ(reader.GetJpgFileSize(kind, lens, e), static_cast<int>(expected.size()));
        // FrameOf also returns empty bytes on failure, so comparing them with an empty frame would
        // prove nothing; the size check above covers that case.
        if (!expected.empty()) {
          EXPECT_EQ(FrameOf(reader, kind, lens, e), expected) << kind << "/" << lens << "/" << e;
        }
      }
}

// ---------------------------------------------------------------- valid captures

struct CaptureKind {
  // Becomes the test name and part of the file name, so it is limited to letters, digits and
  // underscores and must be unique.
  const char* name;
  // Inputs, handed to OriCapture::Make in this order.
  int deviceId, hdrMode, multiShootMode;
  // Results the reader has to arrive at. They are separate numbers: three lenses go with 30 images
  // and 36 positions.
  int lensCount, imageCount, positionCount, exposures;
};

void PrintTo(const CaptureKind& k, std::ostream* os) { *os << k.name; }

class ValidCapture : public ::testing::TestWithParam<CaptureKind> {};

// Both sources stay alive outside the loop, and both readers must pass the same checks. A failed
// ASSERT leaves the whole test, so a parse failure in buffer mode also skips file mode.
TEST_P(ValidCapture, FramesReadBackIdenticalInBufferAndFileMode) {
  const CaptureKind& k = GetParam();
  OriCapture cap = OriCapture::Make(k.deviceId, k.hdrMode, k.multiShootMode);
  cap.ShuffleData(11);
  const Bytes bytes = testsupport::WriteOri(cap);

  BufferReader buffered(bytes);
  CaptureFile file(k.name, bytes);
  RawFileReader fromFile;
  fromFile.SetFileSource(file.path.c_str());
  for (RawFileReader* reader : {&buffered.reader, &fromFile}) {
    SCOPED_TRACE(reader->IsMemoryMode() ? "buffer mode" : "file mode");
    ASSERT_EQ(reader->ReadRawFile(), 0);
    EXPECT_TRUE(reader->IsParsed());
    EXPECT_EQ(reader->lensCount, k.lensCount);
    EXPECT_EQ(reader->imageCount, k.imageCount);
    EXPECT_EQ(reader->positionCount, k.positionCount);
    EXPECT_EQ(reader->ExposureCount(), k.exposures);
    // Compares the header as raw memory, so each field has to survive the round trip, not just
    // those the reader uses.
    EXPECT_EQ(std::memcmp(&reader->rawImageInfo, &cap.header, sizeof cap.header), 0);
    EXPECT_EQ(std::memcmp(reader->confInfos, cap.lenses.data(), cap.lenses.size() * sizeof cap.lenses[0]), 0);
    // The last lens is checked because an offset error made at any earlier entry would carry
    // through to it.
    EXPECT_EQ(reader->vignetInfos[k.lensCount - 1].vignettingNum, cap.vignets.back().vignettingNum);
    ExpectEveryFrame(*reader, cap);
    // Selectors outside the capture.
    EXPECT_EQ(reader->GetJpgFileSize(3, 0, 0), -1);
    EXPECT_EQ(reader->GetJpgFileSize(0, 0, 0), -1);
    EXPECT_EQ(reader->GetJpgFileSize(1, -1, 0), -1);
    // The limit is positionCount, not imageCount: for the three-lens kinds this asks for index 36,
    // not 30.
    EXPECT_EQ(reader->GetJpgFileSize(1, k.positionCount, 0), -1);
    EXPECT_EQ(reader->GetJpgFileSize(1, 0, k.exposures), -1);
    EXPECT_EQ(reader->GetJpgFileSize(1, 0, -1), -1);
    // Four bytes are enough only because the call below must fail before it copies anything.
    unsigned char scratch[4];
    EXPECT_FALSE(reader->GetJpgFile(scratch, 2, 0, k.exposures));
    // No range chunk: the default range; no logo.
    EXPECT_EQ(reader->panoRange.kind, 2);
    EXPECT_DOUBLE_EQ(reader->panoRange.blockA[1], M_PI);
    EXPECT_DOUBLE_EQ(reader->panoRange.blockB[1], M_PI);
    EXPECT_EQ(reader->GetLogoFile(), nullptr);
    // Refused selectors are plain failures and must not register as a cancel.
    EXPECT_FALSE(reader->CancelRequested());
  }
}

// Each row gives name, device, HDR mode and multi-shoot mode, then the expected lenses, images,
// positions and exposures. The second row, for instance, expects 25 lenses, 25 images, 25
// positions and 6 exposures.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ValidCapture,
    ::testing::Values(CaptureKind{"lenses25_exposures3", 2, 2, 0, 25, 25, 25, 3},
                      CaptureKind{"lenses25_exposures6", 4, 5, 0, 25, 25, 25, 6},
                      CaptureKind{"lenses3_device10", 10, 2, 0, 3, 30, 36, 3},
                      CaptureKind{"lenses3_nadir_exposures6", 11, 4, 1, 3, 30, 36, 6}),
    [](const ::testing::TestParamInfo<CaptureKind>& info) { return std::string(info.param.name); });

TEST(RawFileReader, RangeLogoAndLidarChunks) {
  OriCapture cap = OriCapture::Make();
  cap.range = OriCapture::DefaultRange();
  // An altered value shows that the range was read from the chunk and not filled in by default.
  cap.range->blockA[3] = 0.5;
  cap.logo = testsupport::MakeTestJpeg(64, 64, 3, 80, "logo");
  ASSERT_GE(cap.logo.size(), 256u);
  cap.lidar = testsupport::OriLidar::Make(3000);
  const Bytes bytes = testsupport::WriteOri(cap);

  BufferReader buffered(bytes);
  CaptureFile file("chunks", bytes);
  RawFileReader fromFile;
  fromFile.SetFileSource(file.path.c_str());
  for (RawFileReader* reader : {&buffered.reader, &fromFile}) {
    SCOPED_TRACE(reader->IsMemoryMode() ? "buffer mode" : "file mode");
    ASSERT_EQ(reader->ReadRawFile(), 0);
    EXPECT_EQ(reader->panoRange.kind, 7);
    EXPECT_EQ(reader->panoRange.blockA[3], 0.5);
    // Must hold before the comparison below, which reads logoSize bytes from the returned pointer.
    ASSERT_EQ(reader->logoSize, static_cast<int>(cap.logo.size()));
    const unsigned char* logo = reader->GetLogoFile();
    ASSERT_NE(logo, nullptr);
    EXPECT_EQ(Bytes(logo, logo + reader->logoSize), cap.logo);
    if (reader->IsMemoryMode()) {
      // In buffer mode the logo is not copied: the pointer leads into the caller's buffer and is
      // good only as long as that buffer is.
      EXPECT_EQ(logo, buffered.buffer.data() + reader->logoOffset);
    }

    // ReadRawFile leaves the LiDAR chunk alone, so the size stays 0 until LocateLidarData finds
    // it.
    EXPECT_EQ(reader->lidarSize, 0);
    ASSERT_TRUE(reader->LocateLidarData());
    ASSERT_EQ(reader->lidarSize, 3000);
    EXPECT_EQ(std::memcmp(reader->lidarHeader, cap.lidar->header, sizeof cap.lidar->header), 0);
    Bytes lidar(3000);
    ASSERT_TRUE(reader->ReadLidarData(lidar.data()));
    EXPECT_EQ(lidar, cap.lidar->data);
  }
}

// A growing buffer: a reader waiting for a frame still on its way does not
// hold up the read of a frame that has arrived; a cancel ends its wait.
TEST(RawFileReader, WaitForALateFrameLetsArrivedFramesBeRead) {
  const Bytes bytes = testsupport::WriteOri(OriCapture::Make());
  BufferReader buffered(bytes);
  RawFileReader& reader = buffered.reader;
  ASSERT_EQ(reader.ReadRawFile(), 0);
  // These references point into the index, which ReadRawFile has to fill first.
  const TagJpgDataIndexInfo& arrived = reader.jpgIndex[reader.FrameEntry(1, 0, 0)];
  const TagJpgDataIndexInfo& late = reader.jpgIndex[reader.FrameEntry(1, 20, 0)];
  // The early frame must end before the late one, or no single valid length could cover the first
  // and leave out the second.
  ASSERT_LT(arrived.jpgFileOffset + arrived.jpgFileSize, late.jpgFileOffset + late.jpgFileSize);
  // Index offsets count from dataOffset, not from the start of the container. With dataOffset
  // 1000, frame offset 200 and size 50, the valid length becomes 1250, exactly the end of the
  // arrived frame.
  reader.SetValidLength(reader.dataOffset + arrived.jpgFileOffset + arrived.jpgFileSize);

  Bytes lateFrame(static_cast<size_t>(late.jpgFileSize));
  // The async policy forces a real thread; a deferred call would not start until get(). lateFrame
  // is declared before the future, so it outlives the thread that may write to it.
  auto waiting = std::async(std::launch::async, [&] { return reader.GetJpgFile(lateFrame.data(), 1, 20, 0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it start waiting
  Bytes frame(static_cast<size_t>(arrived.jpgFileSize));
  auto reading = std::async(std::launch::async, [&] { return reader.GetJpgFile(frame.data(), 1, 0, 0); });
  // The time limit turns a blocked read into a failed check instead of a hanging test.
  const bool prompt = reading.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Has to come before either get(): the late frame never arrives, so without the cancel
  // waiting.get() would block forever, as would the destructor of its future.
  reader.SetValidLength(-1);  // the download is cancelled
  EXPECT_TRUE(prompt) << "the arrived frame waited for the late one";
  EXPECT_TRUE(reading.get());
  EXPECT_EQ(frame, Bytes(bytes.begin() + reader.dataOffset + arrived.jpgFileOffset,
                         bytes.begin() + reader.dataOffset + arrived.jpgFileOffset + arrived.jpgFileSize));
  EXPECT_FALSE(waiting.get());
}

TEST(RawFileReader, NoLidarChunkLeavesTheSizeZero) {
  OriCapture cap = OriCapture::Make();
  BufferReader buffered(testsupport::WriteOri(cap));
  ASSERT_EQ(buffered.reader.ReadRawFile(), 0);
  EXPECT_FALSE(buffered.reader.LocateLidarData());
  EXPECT_EQ(buffered.reader.lidarSize, 0);
  unsigned char scratch[8];
  // With nothing located the read is refused, so the small scratch buffer is never filled.
  EXPECT_FALSE(buffered.reader.ReadLidarData(scratch));
}

TEST(RawFileReader, ReaderThatFailedGivesNothing) {
  OriCapture cap = OriCapture::Make();
  cap.logo = testsupport::MakeTestJpeg(64, 64, 3, 80, "logo");
  // The container does hold a logo, so the null logo below comes from the failed parse and not
  // from a missing chunk.
  BufferReader buffered(testsupport::WriteOri(cap, {OriFault::IndexPastData}));
  ASSERT_EQ(buffered.reader.ReadRawFile(), -4);
  EXPECT_FALSE(buffered.reader.IsParsed());
  unsigned char scratch[8];
  EXPECT_EQ(buffered.reader.GetJpgFileSize(1, 0, 0), -1);
  EXPECT_FALSE(buffered.reader.GetJpgFile(scratch, 1, 0, 0));
  EXPECT_EQ(buffered.reader.GetLogoFile(), nullptr);
  EXPECT_FALSE(buffered.reader.LocateLidarData());
}

TEST(RawFileReader, MissingFileAndSizeLimits) {
  RawFileReader missing;
  missing.SetFileSource((TempPath("absent") + ".none").c_str());
  EXPECT_EQ(missing.ReadRawFile(), -1);

  // One byte below the smallest accepted size: 287 gives -2, while the 288 bytes further down pass
  // the size check and fail later with -5. The magic is set so that only the size can be at fault.
  Bytes tooSmall(287, 0);
  tooSmall[0] = 0xC1;
  tooSmall[1] = 0x73;
  BufferReader small(tooSmall);
  EXPECT_EQ(small.reader.ReadRawFile(), -2);
  CaptureFile smallFile("small", tooSmall);
  RawFileReader smallFromFile;
  smallFromFile.SetFileSource(smallFile.path.c_str());
  EXPECT_EQ(smallFromFile.ReadRawFile(), -2);

  Bytes emptyChunks(288, 0);  // the magic, then zero-length chunks of tag 0
  emptyChunks[0] = 0xC1;
  emptyChunks[1] = 0x73;
  BufferReader empty(emptyChunks);
  // Zero-length chunks must also not keep the chunk walk from ending.
  EXPECT_EQ(empty.reader.ReadRawFile(), -5);

  RawFileReader negativeCapacity;
  unsigned char byte = 0;
  // A negative capacity counts as too small, with the same code as a short buffer.
  negativeCapacity.SetBufferSource(&byte, -5);
  EXPECT_EQ(negativeCapacity.ReadRawFile(), -2);
}

TEST(RawFileReader, HeaderDateLimitsAreInclusive) {
  OriCapture cap = OriCapture::Make();
  cap.header.shootDateYear = 1970;
  cap.header.shootDateMon = 1;
  cap.header.shootDateDay = 1;
  cap.header.shootTimeHour = cap.header.shootTimeMin = cap.header.shootTimeSec = cap.header.shootTimeMS = 0;
  // WriteOri has already turned the header into bytes, so cap can be changed for the upper limits.
  BufferReader early(testsupport::WriteOri(cap));
  EXPECT_EQ(early.reader.ReadRawFile(), 0);
  cap.header.shootDateYear = 2100;
  cap.header.shootDateMon = 12;
  cap.header.shootDateDay = 31;
  cap.header.shootTimeHour = 23;
  cap.header.shootTimeMin = cap.header.shootTimeSec = 59;
  cap.header.shootTimeMS = 999;
  BufferReader late(testsupport::WriteOri(cap));
  EXPECT_EQ(late.reader.ReadRawFile(), 0);
}

TEST(RawFileReader, TruncatedContainersFailInsteadOfReadingPastTheEnd) {
  OriCapture cap = OriCapture::Make();
  testsupport::OriLayout layout;
  const Bytes whole = testsupport::WriteOri(cap, {}, &layout);
  // The cuts fall early in the container, then inside the vignetting, index and data chunks. 300
  // lies above the 288-byte minimum, so it gives -4 and not -2. The last cut loses a single byte:
  // with data at 5000 and dataSize 1000 the chunk ends at 6006 and the cut is at 6005.
  for (int64_t cut : {int64_t{300}, layout.vignet + 100, layout.index + 20, layout.data + 6 + layout.dataSize - 1}) {
    SCOPED_TRACE(cut);
    testsupport::OriWriteOptions options;
    options.truncateAt = cut;
    BufferReader buffered(testsupport::WriteOri(cap, options));
    EXPECT_EQ(buffered.reader.ReadRawFile(), -4);
  }
  // Ties the layout to the bytes really written; if they disagreed, the cuts above would fall in
  // the wrong places.
  EXPECT_EQ(static_cast<int64_t>(whole.size()), layout.size);
}

// ---------------------------------------------------------------- broken captures

class BrokenCapture : public ::testing::TestWithParam<OriFaultCase> {};

// These faults need a LiDAR chunk to damage, and RawFileReader meets them only in LocateLidarData,
// not in ReadRawFile.
bool IsLidarFault(OriFault f) { return f == OriFault::LidarSizePastChunk || f == OriFault::LidarChunkTooShort; }

TEST_P(BrokenCapture, GivesItsCodeInEveryReaderForm) {
  const OriFaultCase& c = GetParam();
  OriCapture cap = OriCapture::Make();
  cap.ShuffleData(5);
  if (IsLidarFault(c.fault)) cap.lidar = testsupport::OriLidar::Make(500);
  const Bytes bytes = testsupport::WriteOri(cap, {c.fault});

  BufferReader buffered(bytes);
  EXPECT_EQ(buffered.reader.ReadRawFile(), c.readResult) << "buffer mode";
  CaptureFile file(c.name, bytes);
  RawFileReader fromFile;
  fromFile.SetFileSource(file.path.c_str());
  EXPECT_EQ(fromFile.ReadRawFile(), c.readResult) << "file mode";

  // The calibration tool's reader walks the whole file: the LiDAR chunk too.
  RawFileReaderFileOnly fileOnly(file.path.c_str());
  EXPECT_EQ(fileOnly.ReadRawFile(), IsLidarFault(c.fault) ? -4 : c.readResult) << "file-only form";

  if (IsLidarFault(c.fault)) {
    EXPECT_FALSE(buffered.reader.LocateLidarData());
    EXPECT_EQ(buffered.reader.lidarSize, 0);
    EXPECT_FALSE(fromFile.LocateLidarData());
    ExpectEveryFrame(buffered.reader, cap);  // the frames before it stay readable
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, BrokenCapture, ::testing::ValuesIn(testsupport::OriFaultCases()),
                         [](const ::testing::TestParamInfo<OriFaultCase>& info) {
                           // GoogleTest refuses a dash in a parameter name, so "a-b" is registered
                           // as "a_b".
                           std::string name = info.param.name;
                           for (char& ch : name)
                             if (ch == '-') ch = '_';
                           return name;
                         });

// ---------------------------------------------------------------- file-only form

TEST(RawFileReaderFileOnly, ReadsEveryChunkToTheEnd) {
  // This mode gives 6 exposures, so exposure 5 below is the last one and 6 is refused.
  OriCapture cap = OriCapture::Make(10, 5);
  cap.ShuffleData(3);
  cap.logo = testsupport::MakeTestJpeg(64, 64, 9, 80, "logo");
  cap.lidar = testsupport::OriLidar::Make(777);
  CaptureFile file("fileonly", testsupport::WriteOri(cap));

  RawFileReaderFileOnly reader(file.path.c_str());
  unsigned char scratch[8];
  EXPECT_FALSE(reader.GetThumbFile(scratch));  // not parsed yet
  ASSERT_EQ(reader.ReadRawFile(), 0);
  EXPECT_EQ(reader.lensCount, 3);
  EXPECT_EQ(reader.positionCount, 36);
  // Checked before the read, because GetThumbFile is given no buffer size and thumb is sized from
  // the capture.
  ASSERT_EQ(reader.thumbSize, static_cast<int>(cap.thumbnail.size()));
  Bytes thumb(cap.thumbnail.size()), logo(cap.logo.size()), lidar(777);
  EXPECT_TRUE(reader.GetThumbFile(thumb.data()));
  EXPECT_EQ(thumb, cap.thumbnail);
  EXPECT_TRUE(reader.GetLogoFile(logo.data()));
  EXPECT_EQ(logo, cap.logo);
  ASSERT_EQ(reader.lidarSize, 777);
  EXPECT_TRUE(reader.GetLidarFile(lidar.data()));
  EXPECT_EQ(lidar, cap.lidar->data);
  // Covers the 30 images of this device, not its 36 positions.
  for (int lens = 0; lens < 30; ++lens) {
    const Bytes& expected = cap.Frame(2, lens, 5);
    Bytes frame(static_cast<size_t>(reader.GetJpgFileSize(2, lens, 5)));
    ASSERT_TRUE(reader.GetJpgFile(frame.data(), 2, lens, 5));
    EXPECT_EQ(frame, expected);
  }
  EXPECT_EQ(reader.GetJpgFileSize(2, 0, 6), -1);

  RawFileReaderFileOnly missing((file.path + ".none").c_str());
  EXPECT_EQ(missing.ReadRawFile(), -1);
}

}  // namespace
