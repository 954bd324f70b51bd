// The fake camera's file replies checked from outside: fetched over loopback
// with a minimal HTTP client and read with the capture reader. A reply is
// exactly as long as the file and announces that length; previews arrive
// whole; only-preview replies make every full-size frame the 1,024 bytes at
// its old place.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "stitch/core/RawFileReader.h"
#include "tests/fakecamera/FakeCamera.h"
#include "tests/support/CaptureFixtures.h"

namespace {

using testsupport::kFixtureCaptureName;

// The defaults mark a failed fetch: an empty status line, and -1 where no length was announced.
struct Reply {
  std::string statusLine;
  long long contentLength = -1;
  std::string body;
};

// One GET to 127.0.0.1:port, read until the camera closes.
Reply Fetch(int port, const std::string& target) {
  Reply reply;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    close(fd);
    return reply;
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\n\r\n";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string all;
  char chunk[65536];
  // Reads to the close and ignores the announced length, so the tests can compare that length with
  // what really arrived.
  for (ssize_t got; (got = recv(fd, chunk, sizeof chunk, 0)) > 0;) all.append(chunk, static_cast<size_t>(got));
  close(fd);
  const size_t end = all.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  // Keeps the CR LF of the last header line, so each line, the status line included, has an end to
  // search for.
  const std::string header = all.substr(0, end + 2);
  reply.statusLine = header.substr(0, header.find("\r\n"));
  const size_t field = header.find("Content-Length: ");
  // 16 is the length of "Content-Length: "; stoll stops at the CR.
  if (field != std::string::npos) reply.contentLength = std::stoll(header.substr(field + 16));
  reply.body = all.substr(end + 4);
  return reply;
}

// Every frame of a capture, in index order (kind 1 previews, kind 2 full size).
struct Frames {
  std::vector<std::string> previews, fullSize;
};

// Frames are appended lens by lens, with the exposures of a lens together; the comparisons below
// count on that order. False as soon as one frame cannot be read.
bool ReadFrames(RawFileReader& reader, Frames* frames) {
  if (reader.ReadRawFile() != 0) return false;
  for (int kind = 1; kind <= 2; ++kind)
    for (int lens = 0; lens < reader.positionCount; ++lens)
      for (int e = 0; e < reader.ExposureCount(); ++e) {
        const int size = reader.GetJpgFileSize(kind, lens, e);
        // At least one byte, so that there is a buffer to point at; a negative size becomes 1 here
        // instead of a huge unsigned number and is refused next. The resize below restores a size
        // of 0.
        std::string bytes(static_cast<size_t>(std::max(size, 1)), '\0');
        if (size < 0 || (size > 0 && !reader.GetJpgFile(reinterpret_cast<unsigned char*>(&bytes[0]), kind, lens, e)))
          return false;
        bytes.resize(static_cast<size_t>(size));
        (kind == 1 ? frames->previews : frames->fullSize).push_back(bytes);
      }
  return true;
}

// The body is not const because the reader takes a writable pointer into it.
bool ReadBody(std::string& body, Frames* frames) {
  RawFileReader reader;
  reader.SetBufferSource(reinterpret_cast<unsigned char*>(&body[0]), static_cast<int>(body.size()));
  reader.SetValidLength(static_cast<int>(body.size()));
  return ReadFrames(reader, frames);
}

// Reads the capture on disk and the served body with the same reader and compares them frame by
// frame, so a wrong offset or size in the rewritten index shows up as a differing frame.
TEST(FakeCamera, FileRepliesAsACameraClientReadsThem) {
  testsupport::TempFolder folder;
  const std::string path = folder.Path() + kFixtureCaptureName + ".ori";
  ASSERT_TRUE(testsupport::WriteCaptureOfSize(path, 5400000));
  // The raw bytes are kept as well, because a cut frame is compared with the file itself, not with
  // a decoded frame.
  const std::string original = testsupport::ReadWholeFile(path);
  RawFileReader fileReader;
  fileReader.SetFileSource(path.c_str());
  Frames source;
  ASSERT_TRUE(ReadFrames(fileReader, &source));
  ASSERT_FALSE(source.fullSize.empty());

  FakeCameraConfig config;
  config.captureFolder = folder.Path();
  config.lifetimeMs = 10000;
  FakeCamera camera(config);
  ASSERT_TRUE(camera.Start());
  // One camera serves both rounds: the full reply was built by Start, the preview reply is built
  // during its request.
  for (const bool onlyPreview : {false, true}) {
    Reply reply = Fetch(camera.Port(), std::string("/get_file?session=&filename=") + kFixtureCaptureName +
                                           "&onlypreview=" + (onlyPreview ? "1" : "0"));
    EXPECT_EQ(reply.statusLine, "HTTP/1.0 200 OK") << onlyPreview;
    EXPECT_EQ(reply.contentLength, static_cast<long long>(reply.body.size())) << onlyPreview;
    Frames served;
    ASSERT_TRUE(ReadBody(reply.body, &served)) << onlyPreview;
    EXPECT_EQ(served.previews, source.previews) << onlyPreview;
    ASSERT_EQ(served.fullSize.size(), source.fullSize.size());
    // Steps in the order in which ReadFrames appended, so k is the frame of this lens and
    // exposure.
    size_t k = 0;
    for (int lens = 0; lens < fileReader.positionCount; ++lens)
      for (int e = 0; e < fileReader.ExposureCount(); ++e, ++k) {
        const TagJpgDataIndexInfo& old = fileReader.jpgIndex[fileReader.FrameEntry(2, lens, e)];
        // The old index entry gives the place in the original file. The 1,024 bytes are taken from
        // there whatever the frame's own size, so they may run into the bytes behind it.
        const std::string expected =
            onlyPreview ? original.substr(static_cast<size_t>(fileReader.dataOffset + old.jpgFileOffset), 1024)
                        : source.fullSize[k];
        EXPECT_EQ(served.fullSize[k], expected) << onlyPreview << " lens " << lens << " exposure " << e;
      }
    // Holds for previews too, because the reply is filled up with the file's own bytes behind the
    // shortened images.
    EXPECT_EQ(reply.body.size(), original.size()) << onlyPreview;
  }
}

// Each case gets one step further through the server's checks: a wrong session is refused although
// the capture exists, then a valid session asks for an absent capture, then for an unknown path.
// The three fit within the default connection limit.
TEST(FakeCamera, RefusalsNameTheirReason) {
  testsupport::TempFolder folder;
  ASSERT_TRUE(testsupport::WriteCaptureOfSize(folder.Path() + kFixtureCaptureName + ".ori", 5400000));
  FakeCameraConfig config;
  config.captureFolder = folder.Path();
  config.session = "42";
  config.lifetimeMs = 10000;
  FakeCamera camera(config);
  ASSERT_TRUE(camera.Start());
  const std::string file = std::string("&filename=") + kFixtureCaptureName;
  const struct {
    std::string target, body;
  } cases[] = {
      {"/get_file?session=41" + file, "Invalid session"},
      {"/get_file?session=42&filename=2024-01-01_00.00.00", "File not found"},
      {"/get_list?session=42", "Invalid request"},
  };
  for (const auto& c : cases) {
    const Reply reply = Fetch(camera.Port(), c.target);
    EXPECT_EQ(reply.statusLine, "HTTP/1.0 404 NOT FOUND") << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
    // The announced length is checked against the expected text, so a wrong header shows even when
    // the body is right.
    EXPECT_EQ(reply.contentLength, static_cast<long long>(c.body.size())) << c.target;
  }
}

}  // namespace
