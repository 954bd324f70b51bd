// torvan as a separate process on a fresh board, talked to over its two
// HTTP ports on 127.0.0.1: start-up, every file reply, deletion and quit.
#include <algorithm>
#include <chrono>
#include <thread>

#include "camera/tests/BoardFixture.h"
#include "stitch/core/RawFileReaderFileOnly.h"
#include "tests/support/BuildTreePaths.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/RunningTorvan.h"

namespace {

using testsupport::HttpAnswer;
using testsupport::HttpGet;
using testsupport::ReadWholeFile;

// One long scenario checks the replies against the capture on the board's disk. The session string
// from the first request goes into the later ones, and the capture is parsed and read into memory
// while it still exists, as the expected data for thumbnail, parameters and download. The
// downloaded copy is then parsed in turn, and its layout also serves to read the preview reply.
// Deletion therefore comes after the content checks, and the logs are read once the process has
// ended.
constexpr const char* kTorvanHttpCapture = "2024-05-17_10.20.30";

// Reads the frame index straight out of a capture's bytes, with the reader supplying only the
// layout. If the bytes end too early, the entries stay zero instead of being read past the end.
std::vector<TagJpgDataIndexInfo> IndexOf(const std::string& bytes, const RawFileReaderFileOnly& reader) {
  const int entries = 2 * reader.positionCount * reader.ExposureCount();
  std::vector<TagJpgDataIndexInfo> index(static_cast<size_t>(entries));
  // The index ends where the 6-byte header of the data section begins. With 150 entries of 20
  // bytes it starts at dataOffset - 3006.
  const size_t at = static_cast<size_t>(reader.dataOffset) - 6 - index.size() * sizeof(TagJpgDataIndexInfo);
  if (at + index.size() * sizeof(TagJpgDataIndexInfo) <= bytes.size())
    std::memcpy(index.data(), bytes.data() + at, index.size() * sizeof(TagJpgDataIndexInfo));
  return index;
}

class TorvanHttpTest : public BoardTest {
protected:
  void SetUp() override {
    BoardTest::SetUp();
    // Port 0 lets the system pick a free port, so the test asks the running process for the real
    // numbers.
    Set("http_command_port", "0");
    Set("http_file_port", "0");
    Options().dcimCaptures = {kTorvanHttpCapture, "2024-05-17_10.20.31"};
    Options().dcimCaptureBytes = 1500000;
  }
  std::string Capture() const { return Root() + "/mnt/udisk/DCIM/" + kTorvanHttpCapture + ".ori"; }
};

TEST_F(TorvanHttpTest, ServesCapturesAndQuits) {
  StartBoard();
  { std::ofstream(Root() + "/mnt/udisk/debug") << ""; }
  testsupport::RunningTorvan camera(buildtree::kTorvan, Root());
  ASSERT_TRUE(camera.Start()) << camera.Output();
  const int cmd = camera.CommandPort(), file = camera.FilePort();
  EXPECT_NE(camera.Output().find("httpd running on port " + std::to_string(cmd) + "\n"), std::string::npos);
  const std::string session = HttpGet(cmd, "/get_session").body;
  const std::string s = "?session=" + session + "&filename=";

  // The control thread fills the list once its start-up (motion sensor,
  // signal blinks) is through.
  HttpAnswer list;
  // Polls for up to 500 pauses of 10 ms, about 5 s plus the requests; the checks below report a
  // list that never filled.
  for (int i = 0; i < 500; ++i) {
    list = HttpGet(cmd, "/get_list?session=" + session);
    if (list.body.find("\r\n2024") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(list.body.substr(0, 3), "0,0");
  EXPECT_NE(list.body.find(std::string("\r\n") + kTorvanHttpCapture + "\r\n"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("\r\n2024-05-17_10.20.31\r\n"), std::string::npos) << list.body;

  RawFileReaderFileOnly original(Capture().c_str());
  ASSERT_EQ(original.ReadRawFile(), 0);
  const std::string bytes = ReadWholeFile(Capture());

  const HttpAnswer thumb = HttpGet(cmd, "/get_thumb" + s + kTorvanHttpCapture);
  EXPECT_EQ(thumb.Header("Content-Type"), "image/jpeg");
  std::string expectedThumb(static_cast<size_t>(original.thumbSize), '\0');
  ASSERT_TRUE(original.GetThumbFile(reinterpret_cast<unsigned char*>(&expectedThumb[0])));
  EXPECT_EQ(thumb.body, expectedThumb);

  const HttpAnswer parameters = HttpGet(cmd, "/get_parameters" + s + kTorvanHttpCapture);
  EXPECT_EQ(parameters.Header("Content-Type"), "image/jpeg");
  // The reply is the raw 256 bytes from offset 8, where the image info record starts, although its
  // type says image/jpeg.
  EXPECT_EQ(parameters.body, bytes.substr(8, 256));

  // The whole capture: as long as the file, index in order, every frame the file's.
  const HttpAnswer whole = HttpGet(file, "/get_file" + s + kTorvanHttpCapture);
  EXPECT_EQ(whole.Header("Content-Type"), "application/octet-stream");
  ASSERT_EQ(whole.body.size(), bytes.size());
  EXPECT_EQ(whole.Header("Content-Length"), std::to_string(bytes.size()));
  const std::string downloaded = Root() + "/downloaded.ori";
  std::ofstream(downloaded, std::ios::binary) << whole.body;
  RawFileReaderFileOnly copy(downloaded.c_str());
  ASSERT_EQ(copy.ReadRawFile(), 0);
  const std::vector<TagJpgDataIndexInfo> index = IndexOf(whole.body, copy);
  int64_t running = 0;
  bool shuffled = false;
  for (size_t i = 0; i < index.size(); ++i) {
    // Frames are sent in index order, so each offset is the sum of the sizes before it: sizes 100
    // and 250 give offsets 0, 100 and 350. This is why the body is not compared with the file byte
    // for byte.
    EXPECT_EQ(index[i].jpgFileOffset, running) << i;
    running += index[i].jpgFileSize;
    shuffled = shuffled || original.jpgIndex[i].jpgFileOffset != index[i].jpgFileOffset;
  }
  EXPECT_TRUE(shuffled);  // the fixture's frames are out of index order
  EXPECT_EQ(testsupport::CompareCaptureFrames(Capture(), downloaded), "");

  // Previews only: the full-size half cut to 1,024 bytes, still as long as the file.
  const HttpAnswer preview = HttpGet(file, "/get_file" + s + kTorvanHttpCapture + "&onlypreview=1");
  ASSERT_EQ(preview.body.size(), bytes.size());
  const std::vector<TagJpgDataIndexInfo> cut = IndexOf(preview.body, copy);
  ASSERT_EQ(cut.size(), 150u);
  int cutFrames = 0;
  for (size_t i = 0; i < 150; ++i) {
    // Entries 0 to 74 keep their size and the rest are capped: 5000 becomes 1024, while 900 stays
    // 900.
    EXPECT_EQ(cut[i].jpgFileSize, i < 75 ? index[i].jpgFileSize : std::min(index[i].jpgFileSize, 1024)) << i;
    cutFrames += i >= 75 && index[i].jpgFileSize > 1024;
  }
  // Without enough frames above 1,024 bytes the size check would pass even if nothing were cut.
  EXPECT_GT(cutFrames, 20);

  EXPECT_EQ(HttpGet(cmd, "/del_file" + s + kTorvanHttpCapture).body, "OK");
  EXPECT_NE(access(Capture().c_str(), F_OK), 0);
  std::string after;
  // The file is gone once the reply arrives, but the list may lag behind, so it gets about 2 s to
  // catch up.
  for (int i = 0; i < 200; ++i) {
    after = HttpGet(cmd, "/get_list?session=" + session).body;
    if (after.find(kTorvanHttpCapture) == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Status line: no capture pending, and the battery level (sample 50: 75)
  // once the control thread holds 64 samples.
  EXPECT_TRUE(after == "0,0\r\n2024-05-17_10.20.31\r\n" || after == "0,0,75\r\n2024-05-17_10.20.31\r\n") << after;

  EXPECT_EQ(camera.Stop(session), 0);  // the control thread cut the power
  const std::string log = ReadWholeFile(Root() + "/mnt/udisk/debug");
  for (const char* line : {": Full Start\n", ": UsbMode:2\n", ": Has Net?:Yes\n", ": Quit\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
  // The exact text fixes the order too: sync and unmount come before the network goes down, and
  // the drivers are removed in reverse order of loading.
  EXPECT_EQ(ReadWholeFile(Root() + "/commands.log"),
            "lsusb\ninsmod mii.ko\ninsmod r8152.ko\nsleep 1\nifconfig eth0 192.168.10.1 netmask 255.255.255.0 up\n"
            "sync\numount /mnt/udisk\nifconfig eth0 down\nsleep 1\nrmmod r8152.ko\nrmmod mii.ko\n");
}

}  // namespace
