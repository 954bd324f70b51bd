// Opening for reading only what is a regular file, never waiting on the
// name: a FIFO without a writer, a socket, a folder and a device fail to
// open at once, through the descriptor, the stream and StdFile alike.
#include "stitch/core/RegularFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "stitch/core/StdFile.h"
#include "tests/support/NonRegularFiles.h"

namespace {

namespace fs = std::filesystem;
using testsupport::NonRegularFile;

std::string Folder() {
  const std::string folder = ::testing::TempDir() + "regular_file_" + std::to_string(getpid()) + "/";
  fs::remove_all(folder);
  fs::create_directories(folder);
  return folder;
}

TEST(RegularFile, ARegularFileOpensForBlockingReads) {
  const std::string path = Folder() + "plain.pno";
  std::ofstream(path, std::ios::binary) << "PNO";
  fs::create_symlink(path, path + ".link");
  for (const std::string& name : {path, path + ".link"}) {
    const int fd = OpenRegularFile(name.c_str());
    ASSERT_GE(fd, 0) << name;
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << name;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << name;
    char bytes[4] = {};
    EXPECT_EQ(read(fd, bytes, sizeof bytes), 3) << name;
    close(fd);
  }
  std::FILE* stream = OpenRegularStream(path.c_str());
  ASSERT_NE(stream, nullptr);
  char bytes[4] = {};
  EXPECT_EQ(std::fread(bytes, 1, sizeof bytes, stream), 3u);
  std::fclose(stream);
  EXPECT_EQ(OpenRegularFile((path + ".missing").c_str()), -1);
  EXPECT_EQ(OpenRegularFile(nullptr), -1);
}

TEST(RegularFile, AnythingElseFailsAtOnceAsAMissingFileDoes) {
  const std::string folder = Folder();
  const struct {
    const char* name;
    NonRegularFile kind;
  } cases[] = {{"fifo.pno", NonRegularFile::kFifo},
               {"socket.pno", NonRegularFile::kSocket},
               {"folder.pno", NonRegularFile::kFolder},
               {"device.pno", NonRegularFile::kDevice}};
  for (const auto& c : cases) {
    const std::string path = folder + c.name;
    ASSERT_TRUE(testsupport::MakeNonRegularFile(path, c.kind)) << c.name;
    int fd = 0;
    std::FILE* stream = nullptr;
    bool opened = true;
    // A reader blocked on the FIFO is let go after the limit, so that the test ends.
    const testsupport::TimedResult result = testsupport::TimedCall(
        [&] {
          fd = OpenRegularFile(path.c_str());
          stream = OpenRegularStream(path.c_str());
          StdFile file(path.c_str());
          opened = file.Open(true);
        },
        std::chrono::milliseconds(1000), {path});
    EXPECT_TRUE(result.inTime) << c.name << " waited " << result.seconds << " s";
    EXPECT_EQ(fd, -1) << c.name;
    EXPECT_EQ(stream, nullptr) << c.name;
    EXPECT_FALSE(opened) << c.name;
    if (fd >= 0) close(fd);
    if (stream) std::fclose(stream);
  }
}

}  // namespace
