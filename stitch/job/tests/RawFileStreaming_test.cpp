// The capture streamed into the caller's buffer while the reader parses it,
// as the console stitcher drives it through the exported calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "stitch/core/RawFileReader.h"
#include "stitch/job/LumiskApi.h"
#include "tests/support/OriWriter.h"

namespace {

using testsupport::Bytes;
using testsupport::OriCapture;

constexpr int kChunk = 64 * 1024;
constexpr auto kPromptly = std::chrono::seconds(10);  // a hang, not a speed limit

// A capture of several chunks: larger full-size frames, stored out of order.
OriCapture StreamCapture() {
  OriCapture cap = OriCapture::Make();
  for (int lens = 0; lens < cap.Positions(); ++lens)
    for (int e = 0; e < cap.Exposures(); ++e)
      cap.Frame(2, lens, e) = testsupport::MakeTestJpeg(192, 144, lens * 8 + e, 95, "full");
  cap.ShuffleData(21);
  return cap;
}

struct FrameId {
  int kind, lens, exposure;
};

std::vector<FrameId> AllFrames(const OriCapture& cap) {
  std::vector<FrameId> ids;
  for (int kind = 1; kind <= 2; ++kind)
    for (int lens = 0; lens < cap.Positions(); ++lens)
      for (int e = 0; e < cap.Exposures(); ++e) ids.push_back({kind, lens, e});
  return ids;
}

// Reads every second frame starting at first; the frames in index order.
std::vector<Bytes> ReadFrames(RawFileReader& reader, const std::vector<FrameId>& ids, size_t first) {
  std::vector<Bytes> frames(ids.size());
  for (size_t i = first; i < ids.size(); i += 2) {
    const FrameId& id = ids[i];
    const int size = reader.GetJpgFileSize(id.kind, id.lens, id.exposure);
    if (size <= 0) continue;
    frames[i].resize(static_cast<size_t>(size));
    if (!reader.GetJpgFile(frames[i].data(), id.kind, id.lens, id.exposure)) frames[i].clear();
  }
  return frames;
}

// Two workers read the frames concurrently, as the decode workers do; the
// first parses the container before.
std::vector<Bytes> ParseAndReadOnTwoThreads(RawFileReader& reader, const std::vector<FrameId>& ids, int* parseResult) {
  std::promise<void> parsed;
  std::shared_future<void> parsedSignal = parsed.get_future().share();
  auto first = std::async(std::launch::async, [&] {
    *parseResult = reader.ReadRawFile();
    parsed.set_value();
    return ReadFrames(reader, ids, 0);
  });
  auto second = std::async(std::launch::async, [&] {
    parsedSignal.wait();
    return ReadFrames(reader, ids, 1);
  });
  std::vector<Bytes> frames = first.get();
  const std::vector<Bytes> odd = second.get();
  for (size_t i = 1; i < ids.size(); i += 2) frames[i] = odd[i];
  return frames;
}

// Copies the container into the buffer in 64 KiB chunks, reporting the
// received total after each through the exported update call.
void Feed(const Bytes& source, unsigned char* target, LumiskReader handle) {
  for (size_t done = 0; done < source.size();) {
    const size_t n = std::min<size_t>(kChunk, source.size() - done);
    std::memcpy(target + done, source.data() + done, n);
    done += n;
    UpdateRawFileReader(handle, static_cast<int>(done));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void ExpectFramesAsWritten(const std::vector<Bytes>& frames, OriCapture& cap, const std::vector<FrameId>& ids) {
  for (size_t i = 0; i < ids.size(); ++i)
    EXPECT_EQ(frames[i], cap.Frame(ids[i].kind, ids[i].lens, ids[i].exposure))
        << ids[i].kind << "/" << ids[i].lens << "/" << ids[i].exposure;
}

TEST(RawFileStreaming, FramesReadWhileTheFeederFillsTheBufferAreAsWritten) {
  OriCapture cap = StreamCapture();
  const Bytes bytes = testsupport::WriteOri(cap);
  ASSERT_GT(bytes.size(), 8u * kChunk);
  const std::vector<FrameId> ids = AllFrames(cap);

  // Buffer mode: the feeder and the readers run at the same time.
  std::vector<unsigned char> buffer(bytes.size());
  LumiskReader handle = InitRawFileReader(buffer.data(), static_cast<int>(buffer.size()));
  ASSERT_NE(handle, nullptr);
  RawFileReader& reader = *static_cast<RawFileReader*>(handle);
  int parseResult = 1;
  auto readers = std::async(std::launch::async, [&] { return ParseAndReadOnTwoThreads(reader, ids, &parseResult); });
  Feed(bytes, buffer.data(), handle);
  ASSERT_EQ(readers.wait_for(kPromptly), std::future_status::ready);
  const std::vector<Bytes> streamed = readers.get();
  EXPECT_EQ(parseResult, 0);
  ExpectFramesAsWritten(streamed, cap, ids);
  EXPECT_EQ(CleanRawFileReader(handle), 0);

  // File mode, the same two workers.
  const std::string path =
      std::string(::testing::TempDir()) + "stream_" + std::to_string(getpid()) + ".ori";
  ASSERT_TRUE(testsupport::WriteOriFile(path, cap));
  RawFileReader fromFile;
  fromFile.SetFileSource(path.c_str());
  parseResult = 1;
  const std::vector<Bytes> fromDisk = ParseAndReadOnTwoThreads(fromFile, ids, &parseResult);
  EXPECT_EQ(parseResult, 0);
  ExpectFramesAsWritten(fromDisk, cap, ids);
  std::remove(path.c_str());
}

TEST(RawFileStreaming, UpdateBeyondTheBufferIsCappedAndSmallerCountsAreTaken) {
  std::vector<unsigned char> buffer(1000);
  LumiskReader handle = InitRawFileReader(buffer.data(), 1000);
  RawFileReader& reader = *static_cast<RawFileReader*>(handle);
  EXPECT_EQ(reader.GetValidLength(), 0);
  EXPECT_EQ(UpdateRawFileReader(handle, 5000), 0);
  EXPECT_EQ(reader.GetValidLength(), 1000);
  EXPECT_EQ(UpdateRawFileReader(handle, 400), 0);
  EXPECT_EQ(reader.GetValidLength(), 400);
  EXPECT_FALSE(reader.CancelRequested());
  EXPECT_EQ(UpdateRawFileReader(handle, -1), 0);
  EXPECT_TRUE(reader.CancelRequested());
  CleanRawFileReader(handle);
}

// A negative count ends every wait: the walk, frame reads queued behind the
// read lock, and the wait for the whole container before the LiDAR search.
TEST(RawFileStreaming, NegativeCountEndsEveryWait) {
  OriCapture cap = StreamCapture();
  cap.lidar = testsupport::OriLidar::Make(100);
  testsupport::OriLayout layout;
  const Bytes bytes = testsupport::WriteOri(cap, {}, &layout);

  // Stuck before the magic, inside the walk, and with the frames missing.
  std::vector<unsigned char> nothing(bytes.size()), partWalk(bytes.size()), partData(bytes.size());
  LumiskReader noBytes = InitRawFileReader(nothing.data(), static_cast<int>(bytes.size()));
  LumiskReader inWalk = InitRawFileReader(partWalk.data(), static_cast<int>(bytes.size()));
  LumiskReader inData = InitRawFileReader(partData.data(), static_cast<int>(bytes.size()));
  std::memcpy(partWalk.data(), bytes.data(), static_cast<size_t>(layout.index));
  UpdateRawFileReader(inWalk, static_cast<int>(layout.index));
  const int headEnd = static_cast<int>(layout.data + kOriChunkHeadSize);
  std::memcpy(partData.data(), bytes.data(), static_cast<size_t>(headEnd));
  UpdateRawFileReader(inData, headEnd);

  RawFileReader& dataReader = *static_cast<RawFileReader*>(inData);
  ASSERT_EQ(dataReader.ReadRawFile(), 0);  // the walk stops at the frame data's head
  auto magicWait = std::async(std::launch::async, [&] { return static_cast<RawFileReader*>(noBytes)->ReadRawFile(); });
  auto walkWait = std::async(std::launch::async, [&] { return static_cast<RawFileReader*>(inWalk)->ReadRawFile(); });
  std::vector<std::future<bool>> frameWaits;
  for (int lens : {24, 0, 12}) {
    frameWaits.push_back(std::async(std::launch::async, [&dataReader, lens] {
      std::vector<unsigned char> frame(static_cast<size_t>(dataReader.GetJpgFileSize(2, lens, 2)));
      return dataReader.GetJpgFile(frame.data(), 2, lens, 2);
    }));
  }
  auto lidarWait = std::async(std::launch::async, [&] { return dataReader.LocateLidarData(); });

  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(walkWait.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(lidarWait.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  for (LumiskReader h : {noBytes, inWalk, inData}) UpdateRawFileReader(h, -1);
  ASSERT_EQ(magicWait.wait_for(kPromptly), std::future_status::ready);
  EXPECT_EQ(magicWait.get(), -3);
  ASSERT_EQ(walkWait.wait_for(kPromptly), std::future_status::ready);
  const int walkResult = walkWait.get();  // -3 when the cancel came before the magic was read
  EXPECT_TRUE(walkResult == -4 || walkResult == -3) << walkResult;
  for (auto& wait : frameWaits) {
    ASSERT_EQ(wait.wait_for(kPromptly), std::future_status::ready);
    EXPECT_FALSE(wait.get());
  }
  ASSERT_EQ(lidarWait.wait_for(kPromptly), std::future_status::ready);
  EXPECT_FALSE(lidarWait.get());
  for (LumiskReader h : {noBytes, inWalk, inData}) CleanRawFileReader(h);
}

int StitchBuffer(LumiskReader reader, const std::string& folder, const std::string& name, unsigned char* block) {
  return MakePanoramaBuf(2, 0, reader, folder.c_str(), name.c_str(), 0, -1.0, 0.0, 1.25, 1.0, 1.0, 1.0, 1.0, 0, 0, 0,
                         80, 0, 0, 0, "", 1, 0, block);
}

std::string CaptureName(const char* prefix) { return prefix + std::to_string(getpid()) + "2024-05-17_10.20.30"; }

TEST(RawFileStreaming, StitchCallReadsTheCaptureAsItArrives) {
  OriCapture cap = StreamCapture();
  const Bytes bytes = testsupport::WriteOri(cap);
  std::vector<unsigned char> buffer(bytes.size());
  LumiskReader handle = InitRawFileReader(buffer.data(), static_cast<int>(buffer.size()));
  unsigned char block[16];
  std::memset(block, 0xFF, sizeof block);
  const std::string folder = ::testing::TempDir();
  auto stitch = std::async(std::launch::async, [&] { return StitchBuffer(handle, folder, CaptureName("sb"), block); });
  Feed(bytes, buffer.data(), handle);
  ASSERT_EQ(stitch.wait_for(kPromptly), std::future_status::ready);
  // The whole capture was read; its small test frames are no previews, so
  // the job stops at the first lens: -6, stage 3, error 250, no lens fed.
  EXPECT_EQ(stitch.get(), -6);
  const unsigned char expected[16] = {0x73, 0xC1, 3, 250};
  EXPECT_EQ(std::memcmp(block, expected, 16), 0);
  // The reader stays usable after the job, until the caller cleans it.
  RawFileReader& reader = *static_cast<RawFileReader*>(handle);
  const Bytes& last = cap.Frame(2, 24, 2);
  Bytes frame(last.size());
  ASSERT_TRUE(reader.GetJpgFile(frame.data(), 2, 24, 2));
  EXPECT_EQ(frame, last);
  CleanRawFileReader(handle);
}

// A lens that fails while another lens's frames are still held back ends
// the call: the failure wakes the worker waiting for the missing bytes, so
// the caller need not cancel. Lens 0's half-size frames come last and are
// never fed; lens 1's decode fails (its frames are no previews).
TEST(RawFileStreaming, WorkerFailureEndsTheCallWhileBytesAreHeldBack) {
  OriCapture cap = OriCapture::Make();
  for (int e = 0; e < cap.Exposures(); ++e) cap.Frame(1, 1, e) = Bytes(300, 0x5A);
  for (int entry = 0; entry < cap.EntryCount(); ++entry)
    if (entry != cap.Entry(1, 0, 0) && entry != cap.Entry(1, 0, 1) && entry != cap.Entry(1, 0, 2))
      cap.dataOrder.push_back(entry);
  testsupport::OriLayout layout;
  const Bytes bytes = testsupport::WriteOri(cap, {}, &layout);
  const int held = static_cast<int>(layout.Payload(layout.data) + layout.dataSize - cap.Frame(1, 0, 0).size() -
                                    cap.Frame(1, 0, 1).size() - cap.Frame(1, 0, 2).size());
  std::vector<unsigned char> buffer(bytes.size());
  std::memcpy(buffer.data(), bytes.data(), static_cast<size_t>(held));
  LumiskReader handle = InitRawFileReader(buffer.data(), static_cast<int>(buffer.size()));
  UpdateRawFileReader(handle, held);
  unsigned char block[16] = {};
  const std::string folder = ::testing::TempDir();
  auto stitch = std::async(std::launch::async, [&] { return StitchBuffer(handle, folder, CaptureName("sf"), block); });
  const bool returned = stitch.wait_for(kPromptly) == std::future_status::ready;
  if (!returned) UpdateRawFileReader(handle, -1);  // ends the hung call before the test fails
  ASSERT_TRUE(returned);
  EXPECT_EQ(stitch.get(), -6);
  EXPECT_EQ(block[2], 3);
  EXPECT_EQ(block[3], 250);
  // The reader waits for its bytes again once the job is over.
  RawFileReader& reader = *static_cast<RawFileReader*>(handle);
  EXPECT_FALSE(reader.CancelRequested());
  auto frame = std::async(std::launch::async, [&] {
    Bytes out(cap.Frame(1, 0, 2).size());
    return reader.GetJpgFile(out.data(), 1, 0, 2) ? out : Bytes();
  });
  EXPECT_EQ(frame.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  std::memcpy(buffer.data(), bytes.data(), bytes.size());
  UpdateRawFileReader(handle, static_cast<int>(bytes.size()));
  EXPECT_EQ(frame.get(), cap.Frame(1, 0, 2));
  CleanRawFileReader(handle);
}

TEST(RawFileStreaming, StitchCallCancelledWhileTheCaptureArrives) {
  OriCapture cap = StreamCapture();
  testsupport::OriLayout layout;
  const Bytes bytes = testsupport::WriteOri(cap, {}, &layout);
  std::vector<unsigned char> buffer(bytes.size());
  std::memcpy(buffer.data(), bytes.data(), static_cast<size_t>(layout.index));
  LumiskReader handle = InitRawFileReader(buffer.data(), static_cast<int>(buffer.size()));
  UpdateRawFileReader(handle, static_cast<int>(layout.index));
  unsigned char block[16] = {};
  const std::string folder = ::testing::TempDir();
  auto stitch = std::async(std::launch::async, [&] { return StitchBuffer(handle, folder, CaptureName("sc"), block); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  UpdateRawFileReader(handle, -1);
  ASSERT_EQ(stitch.wait_for(kPromptly), std::future_status::ready);
  const int result = stitch.get();  // -3 when the cancel came before the magic was read
  EXPECT_TRUE(result == -4 || result == -3) << result;
  EXPECT_EQ(block[2], 1);
  EXPECT_EQ(block[3], -result);
  CleanRawFileReader(handle);
}

}  // namespace
