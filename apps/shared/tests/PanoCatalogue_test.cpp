#include "apps/shared/PanoCatalogue.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/CaptureFixtures.h"
#include "tests/support/HeldFiles.h"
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
// been rewritten: the new file gets a reader of its own, and the old one
// lets its file go once released.
TEST_F(CatalogueTest, PinnedStaleReaderIsNotReopened) {
  WritePano("again.pno", "hhhhhhhhhhhhhh", 1000);
  List();
  PanoFileReader* pinned = catalogue_.SelPanoFileReader(Id("hhhhhhhhhhhhhh"));
  ASSERT_NE(pinned, nullptr);
  WritePano("again.pno", "hhhhhhhhhhhhhh", 1050, 11);
  List();
  PanoFileReader* fresh = catalogue_.SelPanoFileReader(Id("hhhhhhhhhhhhhh"));
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, pinned);
  EXPECT_EQ(fresh->GetPanoramaFileInfo().max_zoom_level, 11);
  EXPECT_EQ(pinned->GetUseCount(), 1);
  EXPECT_TRUE(pinned->IsValid());
  EXPECT_EQ(pinned->GetPanoramaFileInfo().max_zoom_level, 10);
  pinned->GetRawImageInfo();
  EXPECT_FALSE(pinned->IsValid());
  fresh->GetRawImageInfo();
  EXPECT_EQ(catalogue_.SelPanoFileReader(Id("hhhhhhhhhhhhhh")), fresh);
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

namespace {

// Tiles of one panorama identifier in two files whose tiles differ in
// length and bytes (so a tile read at the other file's offsets is neither).
testsupport::PanoTestFile RenamedPano(char fill, size_t base, size_t step) {
  testsupport::PanoTestOptions o;
  o.identifier = "rrrrrrrrrrrrrr";
  o.tileBytes = [fill, base, step](int level, int column, int row) {
    std::vector<uint8_t> bytes(base + step * static_cast<size_t>(row * 8 + column), static_cast<uint8_t>(fill));
    bytes[0] = static_cast<uint8_t>(level);
    bytes[1] = static_cast<uint8_t>(column);
    bytes[2] = static_cast<uint8_t>(row);
    return bytes;
  };
  return testsupport::BuildPanoTestFile(o);
}

void WriteWhole(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  ASSERT_EQ(std::fclose(f), 0);
}

// Another file renamed over a panorama while four clients fetch its tiles:
// every tile is answered, with that tile of one of the two files, never
// bytes of one read at the other's offsets; once the name has been looked
// at again, the tiles are the new file's.
TEST_F(CatalogueTest, TilesOfAPanoramaRenamedOverComeFromOneFileWhole) {
  const testsupport::PanoTestFile files[2] = {RenamedPano('X', 64, 7), RenamedPano('Y', 300, 13)};
  const std::string path = folder_.Sub("served.pno");
  WriteWhole(path, files[0].bytes);
  List();
  const int kLevel = 4;  // 4 x 2 tiles, stored
  ASSERT_EQ(files[0].columns[kLevel], 4);
  ASSERT_EQ(files[0].rows[kLevel], 2);

  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, wrong{0}, refused{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&, t] {
      for (int n = t; !stop; ++n) {
        const int column = n % 4, row = (n / 4) % 2;
        int length = 0, status = 200;
        char type[256] = {};
        unsigned char* body = catalogue_.GetJpgFile(
            &length, &status, type, "rrrrrrrrrrrrrr_" + std::to_string(kLevel) + "_" + std::to_string(row) + "_" +
                                        std::to_string(column));
        if (status == 200) {
          const std::vector<uint8_t> got(body, body + length);
          ++answered;
          if (got != files[0].Tile(kLevel, column, row)->jpeg && got != files[1].Tile(kLevel, column, row)->jpeg)
            ++wrong;
        } else {
          ++refused;
        }
        delete[] body;
      }
    });
  for (int round = 1; round <= 6; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    const std::string next = folder_.Sub("next.tmp");
    WriteWhole(next, files[round % 2].bytes);
    ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  stop = true;
  for (std::thread& client : clients) client.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(wrong.load(), 0) << "of " << answered.load();
  // A reader busy with the old file's tiles is let be: the new file gets its own.
  EXPECT_EQ(refused.load(), 0) << "of " << answered.load() + refused.load();

  // The last file renamed over was the first one again.
  std::this_thread::sleep_for(std::chrono::milliseconds(PanoCatalogue::kStampCheckMs + 50));
  int length = 0, status = 200;
  char type[256] = {};
  std::unique_ptr<unsigned char[]> body(catalogue_.GetJpgFile(&length, &status, type, "rrrrrrrrrrrrrr_4_1_3"));
  ASSERT_EQ(status, 200);
  EXPECT_EQ(std::vector<uint8_t>(body.get(), body.get() + length), files[0].Tile(kLevel, 3, 1)->jpeg);
  WriteWhole(path + ".tmp", files[1].bytes);
  ASSERT_EQ(std::rename((path + ".tmp").c_str(), path.c_str()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(PanoCatalogue::kStampCheckMs + 50));
  body.reset(catalogue_.GetJpgFile(&length, &status, type, "rrrrrrrrrrrrrr_4_1_3"));
  ASSERT_EQ(status, 200);
  EXPECT_EQ(std::vector<uint8_t>(body.get(), body.get() + length), files[1].Tile(kLevel, 3, 1)->jpeg);
}

// While a request opens one panorama's reader (held there until another
// panorama's reader has been had, 5 s at most), the other is handed out;
// a second request of the first waits for that open and gets its reader.
TEST_F(CatalogueTest, AReaderIsHadWhileAnotherPanoramasReaderOpensItsFile) {
  WritePano("a.pno", "aaaaaaaaaaaaab", 1000);
  WritePano("b.pno", "aaaaaaaaaaaaac", 1000);
  List();
  std::atomic<bool> otherHad{false}, firstDone{false};
  catalogue_.SetReaderOpenHook([&](uint64_t id) {
    if (id != Id("aaaaaaaaaaaaab")) return;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!otherHad && std::chrono::steady_clock::now() < giveUp)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  PanoFileReader* first = nullptr;
  PanoFileReader* again = nullptr;
  std::thread opening([&] {
    first = catalogue_.SelPanoFileReader(Id("aaaaaaaaaaaaab"));
    firstDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread waiting([&] { again = catalogue_.SelPanoFileReader(Id("aaaaaaaaaaaaab")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  PanoFileReader* other = catalogue_.SelPanoFileReader(Id("aaaaaaaaaaaaac"));
  const bool firstStillOpening = !firstDone;
  otherHad = true;
  opening.join();
  waiting.join();
  catalogue_.SetReaderOpenHook(nullptr);
  EXPECT_TRUE(firstStillOpening);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(again, first);
  EXPECT_EQ(first->GetUseCount(), 2);
  for (PanoFileReader* r : {other, first, again}) r->Unpin();
}

}  // namespace

namespace {

using testsupport::HoldsDeletedFile;

// A listed panorama whose tile was read is removed, or another panorama's
// file is renamed over its name: the next listing lets the old file go (at
// once, or when the request that holds its reader ends), and its tiles
// answer 404.
TEST_F(CatalogueTest, AListingLetsGoOfTheFilesItNoLongerLists) {
  const std::string path = (fs::canonical(folder_.Path()) / "gone.pno").string();
  const auto tile = [&](const std::string& id, int* status) {
    int length = 0;
    char type[256] = {};
    *status = 200;
    std::unique_ptr<unsigned char[]> body(catalogue_.GetJpgFile(&length, status, type, id + "_0_0_0"));
    return std::string(reinterpret_cast<char*>(body.get()), static_cast<size_t>(length));
  };
  const struct {
    const char* what;
    bool renamedOver;
    bool pinned;  // by a request that has not read its tile yet
  } cases[] = {{"removed", false, false},
               {"removed while a request holds its reader", false, true},
               {"another panorama renamed over it", true, false},
               {"renamed over while a request holds its reader", true, true}};
  for (const auto& c : cases) {
    WritePano("gone.pno", "gggggggggggggg", 1000);
    List();
    int status = 0;
    tile("gggggggggggggg", &status);
    ASSERT_EQ(status, 200) << c.what;
    PanoFileReader* pinned = c.pinned ? catalogue_.SelPanoFileReader(Id("gggggggggggggg")) : nullptr;
    ASSERT_EQ(pinned != nullptr, c.pinned) << c.what;
    if (c.renamedOver) {
      WritePano("next.tmp", "gggggggggggggn", 1000);
      ASSERT_EQ(std::rename(folder_.Sub("next.tmp").c_str(), path.c_str()), 0) << c.what;
    } else {
      ASSERT_TRUE(fs::remove(path)) << c.what;
    }
    ASSERT_TRUE(HoldsDeletedFile(path)) << c.what;  // the reader's descriptor

    List();
    EXPECT_EQ(HoldsDeletedFile(path), c.pinned) << c.what;
    if (pinned) {
      pinned->GetRawImageInfo();  // the request's one read: its last pin goes
      EXPECT_FALSE(HoldsDeletedFile(path)) << c.what;
    }
    EXPECT_EQ(tile("gggggggggggggg", &status), "ERROR when read PanoFile") << c.what;
    EXPECT_EQ(status, 404) << c.what;
    if (c.renamedOver) {
      tile("gggggggggggggn", &status);
      EXPECT_EQ(status, 200) << c.what;
    }
    fs::remove(path);
    List();
  }
}

}  // namespace
