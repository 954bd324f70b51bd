// The camera build's walk of its output folder against files that are no
// panoramas: FIFOs, sockets, folders and devices under a panorama's name,
// and a big file that holds the panorama magic and zeros. Listings and
// tiles stay answered.
#include "apps/miravo/NativeServerCore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/CoreRequests.h"
#include "tests/support/PanoTestWriter.h"
#include "tests/support/NonRegularFiles.h"

using miravo::NativeServerCore;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testsupport::NonRegularFile;

constexpr uint16_t kPanoMagic = 0x73C0;
const std::string kListed = "<pano_group group_id=\"bbbbbbbbbbbbbb\">";

class CatalogueWalk : public ::testing::Test {
protected:
  void SetUp() override {
    out_ = ::testing::TempDir() + "camera_walk/out/";
    fs::remove_all(out_);
    fs::create_directories(out_);
    // The camera links point at a closed loopback port.
    core_ = NativeServerCore::CreateInstance(5, 1, 10, out_.c_str(), out_.c_str(), out_.c_str(),
                                             (out_ + "Settings.ini").c_str(), "127.0.0.1:9", "127.0.0.1:9", 4, 6);
    ASSERT_NE(core_, nullptr);
    testsupport::PanoTestOptions o;
    o.identifier = "bbbbbbbbbbbbbb";
    o.markerTiles = true;
    testsupport::PanoTestFile file;
    ASSERT_TRUE(testsupport::WritePanoTestFile(out_ + "good.pno", o, &file));
    tile_.assign(file.Tile(0, 0, 0)->jpeg.begin(), file.Tile(0, 0, 0)->jpeg.end());
  }
  void TearDown() override { NativeServerCore::DestroyInstance(); }

  std::string Get(const std::string& name) { return testsupport::CoreText(core_, Path(name)); }
  std::string Timed(const std::string& name, const std::vector<std::string>& fifos = {},
                    milliseconds limit = milliseconds(1000)) {
    return testsupport::TimedCoreText(core_, Path(name), fifos, limit);
  }
  std::string Path(const std::string& name) { return "/" + core_->SubDir() + "/" + name; }

  std::string out_, tile_;
  NativeServerCore* core_ = nullptr;
};

TEST_F(CatalogueWalk, OnlyRegularFilesAreOpened) {
  const std::vector<std::string> fifos = {out_ + "hang.pno", out_ + "hang.roa"};
  for (const std::string& fifo : fifos) ASSERT_TRUE(MakeNonRegularFile(fifo, NonRegularFile::kFifo));
  ASSERT_TRUE(MakeNonRegularFile(out_ + "socket.pno", NonRegularFile::kSocket));
  ASSERT_TRUE(MakeNonRegularFile(out_ + "folder.pno", NonRegularFile::kFolder));
  ASSERT_TRUE(MakeNonRegularFile(out_ + "device.pno", NonRegularFile::kDevice));
  EXPECT_NE(Timed("root.xml", fifos).find(kListed), std::string::npos);
  EXPECT_EQ(Timed("pano_list.txt", fifos), "bbbbbbbbbbbbbb good.pno\r\n");
  EXPECT_EQ(Timed("bbbbbbbbbbbbbb_0_0_0.jpg", fifos), tile_);
  EXPECT_NE(Timed("update.xml", fifos).find("zzzzzzzzzzzzzz"), std::string::npos);
}

TEST_F(CatalogueWalk, AFileThatIsNoPanoramaIsReadOnceAndHoldsNoTileBack) {
  ASSERT_NE(Timed("root.xml").find(kListed), std::string::npos);
  ASSERT_TRUE(testsupport::WriteZeroFilledFile(out_ + "zeros.pno", kPanoMagic, 64ull << 20));

  // While a walk that reads the big file for the first time is under way
  // (held after its reading until the tile is answered, 5 s at most),
  // tiles of what is listed are answered.
  std::string first;
  std::atomic<bool> listed{false}, tileAnswered{false};
  core_->Catalogue().SetWalkReadHook([&] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!tileAnswered && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(milliseconds(5));
  });
  std::thread listing([&] {
    first = Get("update.xml");
    listed = true;
  });
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(Timed("bbbbbbbbbbbbbb_0_0_0.jpg"), tile_);
  const bool stillReading = !listed;
  tileAnswered = true;
  listing.join();
  core_->Catalogue().SetWalkReadHook(nullptr);
  EXPECT_NE(first.find("zzzzzzzzzzzzzz"), std::string::npos) << first;
  EXPECT_TRUE(stillReading) << "the big file was read before the tile was asked for";

  // After its refusal it is not read again, also after the map was emptied.
  EXPECT_NE(Timed("update.xml", {}, milliseconds(100)).find("zzzzzzzzzzzzzz"), std::string::npos);
  Get("bundle.js");
  EXPECT_NE(Timed("update.xml", {}, milliseconds(100)).find(kListed), std::string::npos);

  // Until it changes.
  testsupport::PanoTestOptions o;
  o.identifier = "cccccccccccccc";
  o.markerTiles = true;
  ASSERT_TRUE(testsupport::WritePanoTestFile(out_ + "zeros.pno", o));
  EXPECT_NE(Get("update.xml").find("<pano_group group_id=\"cccccccccccccc\">"), std::string::npos);
}

// Miravo's walk names each panorama it leaves out on standard error, with
// why, once for each state of the file.
TEST_F(CatalogueWalk, APanoramaLeftOutIsNamedWithWhy) {
  const struct {
    const char* name;
    testsupport::PanoDefect defect;
    const char* why;
  } cases[] = {
      {"magic.pno", testsupport::PanoDefect::kWrongMagic, "not a panorama file (bad header)"},
      {"repeated.pno", testsupport::PanoDefect::kRepeatedIndex,
       "a damaged panorama file (a chunk or record fails its check)"},
      {"notiles.pno", testsupport::PanoDefect::kNoTileData, "a damaged panorama file (a required chunk is missing)"},
  };
  for (const auto& c : cases) {
    testsupport::PanoTestOptions o;
    o.markerTiles = true;
    o.defect = c.defect;
    ASSERT_TRUE(testsupport::WritePanoTestFile(out_ + c.name, o));
  }
  ::testing::internal::CaptureStderr();
  const std::string listing = Get("pano_list.txt");
  Get("update.xml");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(listing, "bbbbbbbbbbbbbb good.pno\r\n");
  for (const auto& c : cases) {
    const std::string line = std::string(program_invocation_short_name) + ": leaving out " + out_ + c.name + ": " +
                             c.why + "\n";
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << line << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << line << log;
  }
}

}  // namespace
