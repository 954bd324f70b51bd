// The viewer's folder refresh against files that are no panoramas: FIFOs,
// sockets, folders and devices under a panorama's or tour's name, and a big
// file that holds the panorama magic and zeros. Listings, tiles and ping
// stay answered.
#include "apps/peravel/NativeServerCore.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/CoreRequests.h"
#include "tests/support/HeldFiles.h"
#include "tests/support/PanoTestWriter.h"
#include "tests/support/NonRegularFiles.h"

using peravel::NativeServerCore;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testsupport::NonRegularFile;

// Handed to WriteZeroFilledFile for zeros.pno, so that its content as well as its name passes for
// a panorama at first sight; zeros.roa gets 0 instead.
constexpr uint16_t kPanoMagic = 0x73C0;

// Each test calls Start itself, because the mode is fixed when the core is created. A living core
// would be handed out again by CreateInstance, so TearDown destroys it before the next test.
class ViewerFolderWalk : public ::testing::Test {
protected:
  // Wipes the folder first, so that FIFOs or panoramas left by an earlier test are not listed. The
  // core starts on empty folders: a test writes its files afterwards and a listing finds them.
  void Start(int mode) {
    root_ = ::testing::TempDir() + "viewer_walk/";
    fs::remove_all(root_);
    fs::create_directories(root_ + "web");
    fs::create_directories(root_ + "panos");
    core_ = NativeServerCore::CreateInstance(mode, 0, 10, (root_ + "web").c_str(), (root_ + "panos").c_str(), "");
    ASSERT_NE(core_, nullptr);
  }
  void TearDown() override { NativeServerCore::DestroyInstance(); }

  std::string Get(const std::string& path) { return testsupport::CoreText(core_, path); }
  std::string Timed(const std::string& path, const std::vector<std::string>& fifos = {},
                    milliseconds limit = milliseconds(1000)) {
    return testsupport::TimedCoreText(core_, path, fifos, limit);
  }
  // For mode 4, whose paths begin with the SubDir. The service mode has an empty one, so its test
  // spells out /torvan_data and /torvan_cmd.
  std::string Path(const std::string& name) { return "/" + core_->SubDir() + "/" + name; }
  void WritePano(const std::string& name, const std::string& id) {
    testsupport::PanoTestOptions o;
    o.identifier = id;
    o.markerTiles = true;
    ASSERT_TRUE(testsupport::WritePanoTestFile(root_ + "panos/" + name, o));
  }
  // Builds in memory the panorama that WritePano puts on disk. The options must stay the same in
  // both, or the bytes compared with a served tile would differ.
  std::string Tile(const std::string& id) {
    testsupport::PanoTestOptions o;
    o.identifier = id;
    o.markerTiles = true;
    const auto file = testsupport::BuildPanoTestFile(o);
    return std::string(file.Tile(0, 0, 0)->jpeg.begin(), file.Tile(0, 0, 0)->jpeg.end());
  }

  std::string root_;
  NativeServerCore* core_ = nullptr;
};

TEST_F(ViewerFolderWalk, OnlyRegularFilesAreOpened) {
  Start(NativeServerCore::kServiceMode);
  WritePano("good.pno", "bbbbbbbbbbbbbb");
  const std::string panos = root_ + "panos/";
  // Opening a FIFO for reading blocks until somebody opens it for writing, so a walk that opened
  // these by their extension alone would hang.
  const std::vector<std::string> fifos = {panos + "hang.roa", panos + "hang.pno"};
  for (const std::string& fifo : fifos) ASSERT_TRUE(MakeNonRegularFile(fifo, NonRegularFile::kFifo));
  const struct {
    const char* name;
    NonRegularFile kind;
  } others[] = {{"socket.pno", NonRegularFile::kSocket}, {"socket.roa", NonRegularFile::kSocket},
                {"folder.pno", NonRegularFile::kFolder}, {"folder.roa", NonRegularFile::kFolder},
                {"device.pno", NonRegularFile::kDevice}, {"device.roa", NonRegularFile::kDevice}};
  for (const auto& other : others) ASSERT_TRUE(MakeNonRegularFile(panos + other.name, other.kind)) << other.name;

  // The whole text is compared, so an entry for a FIFO, socket, folder or device would fail here.
  // The request is repeated after the ping to cover a second walk.
  EXPECT_EQ(Timed("/torvan_cmd/get_panoid_list", fifos), "bbbbbbbbbbbbbb=good.pno\n");
  EXPECT_NE(Timed("/torvan_data/root.xml", fifos).find("<pano_group group_id=\"bbbbbbbbbbbbbb\">"), std::string::npos);
  EXPECT_EQ(Timed("/torvan_data/bbbbbbbbbbbbbb_0_0_0.jpg", fifos), Tile("bbbbbbbbbbbbbb"));
  EXPECT_EQ(Timed("/torvan_cmd/ping", fifos), "OK");
  EXPECT_EQ(Timed("/torvan_cmd/get_panoid_list", fifos), "bbbbbbbbbbbbbb=good.pno\n");
  // A tour's name, opened on its own.
  PanoFileReader reader;
  // -1 is the result for a tour that cannot be opened, the same as for an absent one.
  EXPECT_EQ(core_->ReadRoamFile(panos + "socket.roa", reader), -1);
}

TEST_F(ViewerFolderWalk, AFileThatIsNoPanoramaIsReadOnceAndHoldsNoTileBack) {
  Start(4);
  WritePano("good.pno", "bbbbbbbbbbbbbb");
  // Catalogues good.pno before the big files exist, so that its tile can be asked for while the
  // next walk is held.
  ASSERT_NE(Timed(Path("root.xml")).find("bbbbbbbbbbbbbb"), std::string::npos);
  ASSERT_TRUE(testsupport::WriteZeroFilledFile(root_ + "panos/zeros.pno", kPanoMagic, 64ull << 20));
  ASSERT_TRUE(testsupport::WriteZeroFilledFile(root_ + "panos/zeros.roa", 0, 64ull << 20));

  // While a walk that reads the big file for the first time is under way
  // (held after its reading until the tile is answered, 5 s at most),
  // tiles of what is listed are answered.
  std::string first;
  std::atomic<bool> listed{false}, tileAnswered{false};
  // Runs inside the walk and captures this test's locals by reference, so it has to be taken out
  // before they go out of scope.
  core_->Catalogue().SetWalkReadHook([&] {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!tileAnswered && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(milliseconds(5));
  });
  std::thread listing([&] {
    first = Get(Path("root.xml"));
    listed = true;
  });
  // Gives the listing thread time to get into its walk before the tile is asked for.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(Timed(Path("bbbbbbbbbbbbbb_0_0_0.jpg")), Tile("bbbbbbbbbbbbbb"));
  // Read before tileAnswered is set, since that releases the walk and the listing may then finish
  // at once.
  const bool stillReading = !listed;
  tileAnswered = true;
  // The listing thread writes first, a plain string, so it is looked at only after the join.
  listing.join();
  core_->Catalogue().SetWalkReadHook(nullptr);
  EXPECT_NE(first.find("bbbbbbbbbbbbbb"), std::string::npos) << first;
  EXPECT_TRUE(stillReading) << "the big file was read before the tile was asked for";

  // After its refusal it is not read again.
  EXPECT_NE(Timed(Path("root.xml"), {}, milliseconds(100)).find("bbbbbbbbbbbbbb"), std::string::npos);

  // Until it changes.
  WritePano("zeros.pno", "cccccccccccccc");
  // A refusal holds for the file as it was: rewritten as a panorama, zeros.pno is read again and
  // its new identifier listed.
  EXPECT_NE(Timed(Path("root.xml")).find("cccccccccccccc"), std::string::npos);
}

// A panorama listed and its tile read, then removed: the next listing lets
// its file go, and its tile answers 404.
TEST_F(ViewerFolderWalk, AListingLetsGoOfARemovedPanorama) {
  Start(4);
  WritePano("gone.pno", "gggggggggggggg");
  ASSERT_NE(Get(Path("root.xml")).find("gggggggggggggg"), std::string::npos);
  // Reading the tile leaves a reader open on gone.pno, which the check for a held deleted file
  // below relies on.
  ASSERT_EQ(Get(Path("gggggggggggggg_0_0_0.jpg")), Tile("gggggggggggggg"));
  const std::string path = (fs::canonical(root_ + "panos") / "gone.pno").string();
  ASSERT_TRUE(fs::remove(path));
  ASSERT_TRUE(testsupport::HoldsDeletedFile(path));

  EXPECT_EQ(Get(Path("root.xml")).find("gggggggggggggg"), std::string::npos);
  // The listing has closed the reader along with dropping the entry; a removed file keeps its disk
  // space as long as a descriptor is open on it.
  EXPECT_FALSE(testsupport::HoldsDeletedFile(path));
  int length = 0, status = 200;
  char type[256] = {};
  std::unique_ptr<unsigned char[]> body(
      core_->GetResponse(&length, &status, type, Path("gggggggggggggg_0_0_0.jpg").c_str()));
  EXPECT_EQ(status, 404);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(body.get()), static_cast<size_t>(length)), "ERROR when read PanoFile");
}

}  // namespace
