#include "apps/shared/PanoCatalogue.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/CaptureFixtures.h"
#include "tests/support/PanoTestWriter.h"

namespace {

namespace fs = std::filesystem;

uint64_t Id(const std::string& text) { return PanoFileReader::DigiFromBase26(text.c_str()); }

// A catalogue of two readers over a folder of its own. The readers' use
// stamps are set by the test itself (a pin with a chosen stamp and its
// release), so each choice of the cache is scripted.
class CatalogueTest : public ::testing::Test {
protected:
  CatalogueTest() : catalogue_(2, PanoCatalogue::ModelNames::kCameraApp) { catalogue_.SetFolder(folder_.Path()); }

  void WritePano(const std::string& name, const std::string& id, long seconds, int topLevel = 10) {
    testsupport::PanoTestOptions o;
    o.identifier = id;
    o.topLevel = topLevel;
    o.markerTiles = true;
    const std::string path = folder_.Sub(name);
    ASSERT_TRUE(testsupport::WritePanoTestFile(path, o));
    utimbuf times{seconds, seconds};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
  }
  std::string List() {
    int length = 0, status = 0;
    char type[256] = {};
    unsigned char* body = catalogue_.GetPanoList(&length, &status, type);
    const std::string text(reinterpret_cast<char*>(body), static_cast<size_t>(length));
    delete[] body;
    return text;
  }
  std::string Delete(const std::string& items) {
    int length = 0, status = 0;
    char type[256] = {};
    unsigned char* body = catalogue_.DelPanoFile(&length, &status, type, items);
    const std::string text(reinterpret_cast<char*>(body), static_cast<size_t>(length));
    delete[] body;
    return text;
  }
  // Stamps the reader as the cache does and releases it again.
  static void Stamp(PanoFileReader* reader, int32_t stamp) {
    reader->Pin(stamp);
    reader->GetRawImageInfo();
  }

  testsupport::TempFolder folder_;
  PanoCatalogue catalogue_;
};

// Unpinned at the limit, the reader with the smallest stamp is reused, the
// first in cache order on a tie; the cache does not grow past its limit.
TEST_F(CatalogueTest, ReaderCacheReusesTheOldestStampAtItsLimit) {
  WritePano("a.pno", "aaaaaaaaaaaaab", 1000);
  WritePano("b.pno", "aaaaaaaaaaaaac", 1000);
  WritePano("c.pno", "aaaaaaaaaaaaad", 1000);
  List();
  PanoFileReader* first = catalogue_.SelPanoFileReader(Id("aaaaaaaaaaaaab"));
  PanoFileReader* second = catalogue_.SelPanoFileReader(Id("aaaaaaaaaaaaac"));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_NE(first, second);
  first->GetRawImageInfo();
  second->GetRawImageInfo();

  const struct {
    int32_t firstStamp, secondStamp;
    const char* next;  // the identifier asked for now
    bool firstReused;
  } steps[] = {
      {7, 7, "aaaaaaaaaaaaad", true},   // a tie: the first in cache order
      {9, 3, "aaaaaaaaaaaaab", false},  // the second holds the smaller stamp
      {2, 5, "aaaaaaaaaaaaac", true},
  };
  for (const auto& s : steps) {
    Stamp(first, s.firstStamp);
    Stamp(second, s.secondStamp);
    PanoFileReader* chosen = catalogue_.SelPanoFileReader(Id(s.next));
    EXPECT_EQ(chosen, s.firstReused ? first : second) << s.next;
    EXPECT_EQ(catalogue_.CachedReaders(), 2u) << s.next;
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->GetPanoID(), Id(s.next));
    chosen->GetRawImageInfo();
  }
}

// Two files of one identifier met by one walk: the later modification time
// is listed, and on equal times the file the walk meets first stays.
TEST_F(CatalogueTest, SameIdentifierKeepsTheLaterOrTheFirstSeen) {
  WritePano("first.pno", "eeeeeeeeeeeeee", 1000);
  WritePano("second.pno", "eeeeeeeeeeeeee", 1000);
  std::string metFirst;
  for (const fs::directory_entry& e : fs::directory_iterator(folder_.Path())) {
    metFirst = e.path().filename().string();
    break;
  }
  const struct {
    long secondTime;
    std::string listed;
  } cases[] = {{999, "first.pno"}, {1000, metFirst}, {1001, "second.pno"}};
  for (const auto& c : cases) {
    WritePano("second.pno", "eeeeeeeeeeeeee", c.secondTime);
    catalogue_.ClearMap();
    EXPECT_EQ(List(), "eeeeeeeeeeeeee " + c.listed + "\r\n") << c.secondTime;
  }
  // A file of the same identifier and time that comes later does not
  // replace the listed one.
  fs::remove(folder_.Sub("second.pno"));
  catalogue_.ClearMap();
  EXPECT_EQ(List(), "eeeeeeeeeeeeee first.pno\r\n");
  WritePano("second.pno", "eeeeeeeeeeeeee", 1000);
  EXPECT_EQ(List(), "eeeeeeeeeeeeee first.pno\r\n");
}

// The map emptied (the page loaded anew) while a walk is paused between
// reading the folder and publishing: the files it took as listed, unread,
// are read anew, not dropped; also when every walk is met by an emptying.
TEST_F(CatalogueTest, WalkThatMetAnEmptyingReadsTheFilesAnew) {
  WritePano("a.pno", "ddddddddddddda", 1000);
  WritePano("b.pno", "dddddddddddddb", 1000);
  const std::string both = "ddddddddddddda a.pno\r\ndddddddddddddb b.pno\r\n";
  const struct {
    const char* what;
    int emptyings;  // of the walks after the first listing
  } cases[] = {{"one emptying", 1}, {"an emptying at every walk", 10}};
  for (const auto& c : cases) {
    ASSERT_EQ(List(), both) << c.what;
    int walks = 0;
    catalogue_.SetWalkReadHook([&] {
      if (walks++ < c.emptyings) catalogue_.ClearMap();
    });
    EXPECT_EQ(List(), both) << c.what;
    EXPECT_LT(walks, 10) << c.what;  // the walk gives up waiting for a quiet map
    catalogue_.SetWalkReadHook(nullptr);
  }
}

// A reader in use is not opened again under its caller when its file has
// been rewritten; once released, it is opened on the new file.
TEST_F(CatalogueTest, PinnedStaleReaderIsNotReopened) {
  WritePano("again.pno", "hhhhhhhhhhhhhh", 1000);
  List();
  PanoFileReader* pinned = catalogue_.SelPanoFileReader(Id("hhhhhhhhhhhhhh"));
  ASSERT_NE(pinned, nullptr);
  WritePano("again.pno", "hhhhhhhhhhhhhh", 1050, 11);
  List();
  EXPECT_EQ(catalogue_.SelPanoFileReader(Id("hhhhhhhhhhhhhh")), nullptr);
  EXPECT_EQ(pinned->GetUseCount(), 1);
  EXPECT_EQ(pinned->GetPanoramaFileInfo().max_zoom_level, 10);
  pinned->GetRawImageInfo();
  PanoFileReader* fresh = catalogue_.SelPanoFileReader(Id("hhhhhhhhhhhhhh"));
  ASSERT_EQ(fresh, pinned);
  EXPECT_EQ(fresh->GetPanoramaFileInfo().max_zoom_level, 11);
  fresh->GetRawImageInfo();
}

// The deletion of a panorama whose reader is pinned goes on only once the
// reader is released; items other than 14 letters 'a' to 'z' touch nothing,
// also when they read as the same identifier.
TEST_F(CatalogueTest, DeletionWaitsForThePinnedReaderAndSkipsOtherItems) {
  WritePano("doomed.pno", "fffffffffffffa", 1000);
  List();
  int cleaned = 0;
  catalogue_.SetPreviewCleaner([&](const std::string&) { ++cleaned; });
  for (const char* item : {"FFFFFFFFFFFFFA", "Fffffffffffffa", "afffffffffffffa", "fffffffffffff-",
                           "fffffffffffff.", " fffffffffffffa"}) {
    ASSERT_EQ(Id(item), Id("fffffffffffffa")) << item;  // each reads as the panorama's identifier
    EXPECT_EQ(Delete(item), "OK") << item;
    EXPECT_TRUE(fs::exists(folder_.Sub("doomed.pno"))) << item;
  }
  EXPECT_EQ(cleaned, 0);

  int32_t useCountAtDeletion = -1;
  PanoFileReader* reader = catalogue_.SelPanoFileReader(Id("fffffffffffffa"));
  ASSERT_NE(reader, nullptr);
  catalogue_.SetPreviewCleaner([&](const std::string&) {
    ++cleaned;
    useCountAtDeletion = reader->GetUseCount();
  });
  std::thread release([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    reader->GetRawImageInfo();
  });
  EXPECT_EQ(Delete("fffffffffffffa"), "OK");
  release.join();
  EXPECT_EQ(cleaned, 1);
  EXPECT_EQ(useCountAtDeletion, 0);
  EXPECT_FALSE(fs::exists(folder_.Sub("doomed.pno")));
}

}  // namespace
