/*
 * Sends request paths to a NativeServerCore in the same process and checks the answers against
 * files the tests wrote themselves. CoreTest gives each test an emptied folder tree and a new
 * core; a test writes panoramas or settings, usually asks for a listing so that the catalogue
 * meets the files, then compares replies with the bytes written. The core is one instance per
 * process, so each test has to destroy it before the next creates its own. Some tests also take
 * readers straight from the catalogue or send requests from several threads.
 */
#include "apps/miravo/NativeServerCore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/CoreRequests.h"
#include "tests/support/PanoTestWriter.h"
#include "tests/support/Unprivileged.h"

using miravo::NativeServerCore;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A reply copied out of the core's buffer. The status starts at 200, so a request whose status the
// core leaves alone reads as a success.
struct NativeServerCoreReply {
  int status = 200;
  std::string type;
  Bytes body;
  std::string text() const { return std::string(body.begin(), body.end()); }
};

class CoreTest : public ::testing::Test {
protected:
  // Clears what an earlier run left, then lays out "out" for panoramas and "web" beside the place
  // of Settings.ini. The settings tests count on these being the only three names in root_, so a
  // further file here would break their folder checks.
  void SetUp() override {
    root_ = ::testing::TempDir() + "core/";
    fs::remove_all(root_);
    fs::create_directories(root_ + "out");
    fs::create_directories(root_ + "web");
    // The camera links point at a closed loopback port.
    core_ = NativeServerCore::CreateInstance(5, 1, 10, (root_ + "web").c_str(), (root_ + "out").c_str(),
                                             (root_ + "out").c_str(), (root_ + "Settings.ini").c_str(),
                                             "127.0.0.1:9", "127.0.0.1:9", 4, 6);
    ASSERT_NE(core_, nullptr);
  }
  // Without this the next SetUp would get the old core back, with its old settings and catalogue,
  // because CreateInstance returns an existing instance whatever its arguments are.
  void TearDown() override { NativeServerCore::DestroyInstance(); }

  NativeServerCoreReply Get(const std::string& path) {
    NativeServerCoreReply r;
    int length = 0;
    char type[256] = {};
    // The returned buffer has to go back through ReleaseResponse, so the body is copied first. The
    // copy goes by length and not by a terminator, since tiles and panorama files hold zero bytes.
    unsigned char* body = core_->GetResponse(&length, &r.status, type, path.c_str());
    r.type = type;
    r.body.assign(body, body + length);
    NativeServerCore::ReleaseResponse(body);
    return r;
  }
  std::string Path(const std::string& name) { return "/" + core_->SubDir() + "/" + name; }

  // Returns the writer's record of the tiles and bytes it wrote, which the tests compare replies
  // with. It uses EXPECT and not ASSERT because a fatal assertion can only stand in a function
  // that returns void.
  testsupport::PanoTestFile WritePano(const std::string& name, const std::string& id, bool depth = false) {
    testsupport::PanoTestOptions o;
    o.identifier = id;
    o.markerTiles = true;
    o.pointCloud = o.plan = o.depthGrid = depth;
    testsupport::PanoTestFile file;
    EXPECT_TRUE(testsupport::WritePanoTestFile(root_ + "out/" + name, o, &file));
    return file;
  }
  // Sets the access and modification times to a fixed second, so that which file is newer does not
  // depend on how quickly the test wrote them.
  void SetTime(const std::string& name, long seconds) {
    utimbuf times{seconds, seconds};
    ASSERT_EQ(utime((root_ + "out/" + name).c_str(), &times), 0);
  }

  std::string root_;
  NativeServerCore* core_ = nullptr;
};

TEST(NativeServerCoreInstance, CreateChecksItsArguments) {
  struct Case {
    int mode, limit;
    bool nullText;
    bool created;
  } cases[] = {{8, 10, false, false}, {3, 10, false, false}, {5, 1, false, false},
               {5, 101, false, false}, {5, 10, true, false}, {4, 2, false, true}, {7, 100, false, true}};
  // The limit is tried on both sides of its bounds: 1 and 101 are refused, 2 and 100 accepted.
  // Modes 3 and 8 are refused, 4 and 7 accepted. A created core is destroyed within its round, or
  // the next round would get the same one back and prove nothing.
  for (const Case& c : cases) {
    NativeServerCore* core = NativeServerCore::CreateInstance(c.mode, 0, c.limit, "w", "o", "j", c.nullText ? nullptr : "s",
                                                              "127.0.0.1:9", "127.0.0.1:9", 4, 6);
    EXPECT_EQ(core != nullptr, c.created) << c.mode << " " << c.limit;
    if (core) {
      // A second call returns the first core whatever it is given.
      EXPECT_EQ(NativeServerCore::CreateInstance(6, 1, 50, "x", "y", "z", "s", "a:1", "b:2", 1, 1), core);
      EXPECT_EQ(core->SubDir().size(), 6u);
      for (char ch : core->SubDir()) EXPECT_TRUE(ch >= 'a' && ch <= 'z');
      NativeServerCore::DestroyInstance();
    }
  }
}

TEST_F(CoreTest, PathGrammar) {
  const std::string s = core_->SubDir();
  // A wrong SubDir of the right shape, six small letters. Should the core have drawn "abcdef"
  // itself, the last letter is changed so that the two still differ.
  const std::string other = s == "abcdef" ? "abcdeg" : "abcdef";
  const struct {
    std::string path, answer;
  } cases[] = {
      {"abc/root.xml", "ERROR request"},
      {"/abcdef", "ERROR request SubDir"},
      {"//root.xml", "ERROR request SubDir"},
      {"/" + s + "/root", "ERROR request ExtName"},
      {"/" + s + "/root.", "ERROR request ExtName"},
      {"/" + s + "/.xml", "ERROR request MainName"},
      {"/" + s + ".d/root", "ERROR request MainName"},
      {"/" + other + "/root.xml", "INVALID request SubDir"},
      {"/" + other + "/x.pwd", "INVALID request SubDir"},
      {"/" + s + "x/root.xml", "INVALID request SubDir"},
      {"/" + s + "/root.XML", "INVALID request ExtName"},
      {"/" + s + "/Root.xml", "INVALID request .xml FileName"},
      {"/" + s + "/local.html", "INVALID request .html FileName"},
      {"/" + s + "/other.js", "INVALID request .js FileName"},
      {"/" + s + "/x.con", "INVALID request .con FileName"},
      {"/" + s + "/x.txt", "INVALID request .txt FileName"},
      {"/" + s + "/save_.ini", "INVALID request .ini FileName"},
      {"/" + s + "/save_a.ini", "INVALID request .ini FileName"},
      {"/" + s + "/a\\b.pno", "ERROR request"},
  };
  // A path that cannot be split is answered ERROR, one that splits but names nothing known
  // INVALID. In the ".d/root" case the dot stands before the last slash, so the main name is
  // refused, while "/root" with no dot at all is refused for its extension. The SubDir is judged
  // before the name: "x.pwd" under another SubDir gets the SubDir answer.
  for (const auto& c : cases) {
    const NativeServerCoreReply r = Get(c.path);
    EXPECT_EQ(r.text(), c.answer) << c.path;
    EXPECT_EQ(r.status, 404) << c.path;
    EXPECT_EQ(r.type, "text/html") << c.path;
  }
  // Folder segments between the SubDir and the name are ignored.
  EXPECT_EQ(Get("/" + s + "/any/folders/root.xml").text(), Get("/" + s + "/root.xml").text());
  // The main name of a .pwd request becomes the account, here "someone".
  const NativeServerCoreReply account = Get("/" + s + "/someone.pwd");
  EXPECT_EQ(account.text(), "OK");
  EXPECT_EQ(core_->Account(), "someone");
}

// The requests the listener answers on its loops: tiles and plans by their
// name; captures and their previews are files of the capture folder.
TEST_F(CoreTest, IsTileRequestTakesTilesAlone) {
  const std::string s = "/" + core_->SubDir() + "/";
  const struct {
    std::string path;
    bool tile;
  } cases[] = {
      {s + "bbbbbbbbbbbbbb_0_0_0.jpg", true},
      {s + "bbbbbbbbbbbbbb_plan.png", true},
      {s + "preview_2024-05-17_10.20.30.jpg", false},
      {s + "preview_2024-05-17_10.20.30_3.jpg", false},
      {s + "2024-05-17_10.20.30.jpg", false},
      {s + "bbbbbbbbbbbbbb_0_0.pnt", false},
      {s + "root.xml", false},
      {s + "2024-05-17_10.20.30.pno", false},
      {"/bbbbbbbbbbbbbb_0_0_0.jpg", false},
      {s + "a\\bbbbbbbbbbbbbb_0_0_0.jpg", false},
  };
  // The SubDir and the whole name both count: the same tile name without a SubDir is no tile
  // request, nor is one with a backslash in it. Depth tiles (.pnt) are not counted as tiles here
  // either.
  for (const auto& c : cases) EXPECT_EQ(core_->IsTileRequest(c.path), c.tile) << c.path;
}

TEST_F(CoreTest, PanoramaSetXmlAndList) {
  const std::string head = "<?xml version=\"1.0\"?>\r\n";
  // The set_id tells the page what it got: the a's head a whole set, even an empty one, and the
  // z's say that nothing changed since the last answer.
  EXPECT_EQ(Get(Path("root.xml")).text(), head + "<pano_set set_id=\"aaaaaaaaaaaaaa\">\r\n</pano_set>\r\n");
  const NativeServerCoreReply update = Get(Path("update.xml"));
  EXPECT_EQ(update.text(), head + "<pano_set set_id=\"zzzzzzzzzzzzzz\">\r\n</pano_set>\r\n");
  EXPECT_EQ(update.type, "text/xml");
  EXPECT_EQ(Get(Path("pano_list.txt")).text(), "");

  WritePano("Room \"A\" & B.pno", "bcdefghijklmno");
  // The name's quotes and ampersand must be escaped in this attribute, while pano_list.txt gives
  // them as they are. The pixel scale is pi / 4096, so the 2 pi from output_min_x to output_max_x
  // take 8192 pixels, or 32 tiles of 256.
  const std::string fragment =
      "\t<pano_group group_id=\"bcdefghijklmno\">\r\n"
      "\t\t<entry_point pano_id=\"bcdefghijklmno\" direction=\"0\" elevation=\"1.5707963267949\" "
      "view_angle=\"1.5707963267949\"/>\r\n"
      "\t\t<panorama_list>\r\n"
      "\t\t\t<panorama pano_id=\"bcdefghijklmno\" base_name=\"Room &quot;A&quot; &amp; B\">\r\n"
      "\t\t\t\t<image_attributes max_zoom_level=\"10\" mosaic_pixel_size=\"256\" pixel_scale=\"0.0007669903939\" "
      "output_min_x=\"-3.1415926535898\" output_min_y=\"0.0000000000000\" output_max_x=\"3.1415926535898\" "
      "output_max_y=\"3.1415926535898\" lidar=\"0\"/>\r\n"
      "\t\t\t\t<location position_x = \"0\" position_y=\"0\" vertex_x=\"0\" vertex_y=\"0\" direction=\"0\" "
      "plan_center_x=\"0\" plan_center_y=\"0\" plan_src=\"\"/>\r\n"
      "\t\t\t</panorama>\r\n\t\t</panorama_list>\r\n\t\t<pano_link_list>\r\n\t\t</pano_link_list>\r\n"
      "\t</pano_group>\r\n";
  EXPECT_EQ(Get(Path("update.xml")).text(), head + "<pano_set set_id=\"aaaaaaaaaaaaaa\">\r\n" + fragment + "</pano_set>\r\n");
  EXPECT_EQ(Get(Path("update.xml")).text(), head + "<pano_set set_id=\"zzzzzzzzzzzzzz\">\r\n</pano_set>\r\n");
  // The script bundle (the page loaded anew) empties the map first: the
  // next update announces the whole set again.
  Get(Path("bundle.js"));
  EXPECT_EQ(Get(Path("update.xml")).text(), head + "<pano_set set_id=\"aaaaaaaaaaaaaa\">\r\n" + fragment + "</pano_set>\r\n");

  // Not listed: capital extension, a bare ".pno", a corrupt container (kept on the disk).
  WritePano("CAPS.PNO", "ccccccccccccca");
  WritePano(".pno", "cccccccccccccb");
  std::ofstream(root_ + "out/broken.pno") << "not a panorama";
  WritePano("x.pno", "ccccccccccccce");  // five characters: listed
  // The extension adds four characters: 250 + 4 = 254 is the longest name listed, and 251 + 4 =
  // 255 is left out, though the file system still takes it.
  const std::string longest = std::string(250, 'n') + ".pno";
  WritePano(longest, "cccccccccccccf");                        // 254 characters: listed
  WritePano(std::string(251, 'n') + ".pno", "cccccccccccccg");  // 255: not
  EXPECT_EQ(Get(Path("pano_list.txt")).text(),
            "bcdefghijklmno Room \"A\" & B.pno\r\nccccccccccccce x.pno\r\ncccccccccccccf " + longest + "\r\n");
  EXPECT_TRUE(fs::exists(root_ + "out/broken.pno"));
}

TEST_F(CoreTest, TilesAndDepthFilesAreTheFilesBytes) {
  const testsupport::PanoTestFile file = WritePano("depth.pno", "dddddddddddddd", true);
  // The listing makes the catalogue meet the file before its tiles are asked for by identifier.
  Get(Path("root.xml"));
  for (const testsupport::PanoTestTile& t : file.tiles) {
    const NativeServerCoreReply r = Get(Path("dddddddddddddd_" + std::to_string(t.level) + "_" + std::to_string(t.row) + "_" +
                             std::to_string(t.column) + ".jpg"));
    // An empty jpeg in the record is a tile the file does not hold. The request is well formed, so
    // the answer comes from the reading of the tile and not from the check of the name.
    if (t.jpeg.empty()) {
      EXPECT_EQ(r.text(), "ERROR GetJpgDataBuf");
    } else {
      ASSERT_EQ(r.body, t.jpeg) << t.level << " " << t.row << " " << t.column;
      EXPECT_EQ(r.type, "image/jpeg");
    }
  }
  for (int row = 0; row < 16; ++row)
    for (int column = 0; column < 32; ++column) {
      // The cloud tiles lie row by row, 32 to a row: row 1, column 2 is entry 34. An empty one is
      // answered with a single zero byte, unlike an image tile, which gives an error text.
      const Bytes& want = file.cloudTiles[static_cast<size_t>(row) * 32 + column];
      const NativeServerCoreReply r = Get(Path("dddddddddddddd_" + std::to_string(row) + "_" + std::to_string(column) + ".pnt"));
      EXPECT_EQ(r.body, want.empty() ? Bytes{0} : want);
      EXPECT_EQ(r.type, "application/octet-stream");
    }
  EXPECT_EQ(Get(Path("dddddddddddddd_plan.png")).body, file.planPng);
  EXPECT_EQ(Get(Path("dddddddddddddd_model.x3d")).body, file.depthGrid);
  EXPECT_EQ(Get(Path("dddddddddddddd.exf")).text(), "Velt Max,1/50.0s,ISO200,EV+0,HDR3,GPS NO,LIDAR OK");
  EXPECT_EQ(Get(Path("depth.pno")).body, file.bytes);

  const struct {
    std::string name, answer;
  } errors[] = {
      {"dddddddddddddd.jpg", "INVALID request .jpg FileName"},
      {"_1_2_3.jpg", "INVALID request .jpg FileName"},
      {"dddddddddddddd_.jpg", "INVALID request .jpg FileName"},
      {"ddddddddddddd_1_0_0.jpg", "INVALID request .jpg FileName: Invalid panoID"},
      {"dddddddddddddd_13_0_0.jpg", "INVALID request .jpg FileName: Invalid zoomLevel"},
      {"dddddddddddddd_-1_0_0.jpg", "INVALID request .jpg FileName: Invalid zoomLevel"},
      {"dddddddddddddd_99999999999999999999_0_0.jpg", "INVALID request .jpg FileName: Invalid zoomLevel"},
      {"dddddddddddddd_1_32_0.jpg", "INVALID request .jpg FileName: Invalid mosaicIdxY"},
      {"dddddddddddddd_1_0_64.jpg", "INVALID request .jpg FileName: Invalid mosaicIdxX"},
      {"dddddddddddddd_1__0.jpg", "INVALID request .jpg FileName"},
      {"eeeeeeeeeeeeee_0_0_0.jpg", "ERROR when read PanoFile"},
      {"dddddddddddddd_10_31_63.jpg", "ERROR GetJpgDataBuf"},
      {"dddddddddddddd_16_0.pnt", "INVALID request .pnt FileName: Invalid mosaicIdxY"},
      {"dddddddddddddd_0_32.pnt", "INVALID request .pnt FileName: Invalid mosaicIdxX"},
      {"ddd_0_0.pnt", "INVALID request .pnt FileName: Invalid panoID"},
      {"dddddddddddddd_0.pnt", "INVALID request .pnt FileName"},
      {"ddddddddddddddplan.png", "INVALID request .png FileName: Invalid panoID"},
      {"ddddddddddddd_.x3d", "INVALID request .x3d FileName: Invalid panoID"},
      {"missing.pno", "CAN NOT open PNO File"},
  };
  // The bounds of a name are fixed and do not shrink with the level: row 32 and column 64 are
  // refused at level 1, while 10_31_63 passes the name check and fails later because the file
  // holds no such tile. A number too long for an integer is refused as a bad level and does not
  // wrap round to a valid one.
  for (const auto& e : errors) {
    const NativeServerCoreReply r = Get(Path(e.name));
    EXPECT_EQ(r.text(), e.answer) << e.name;
    EXPECT_EQ(r.status, 404) << e.name;
  }
}

TEST_F(CoreTest, ReaderCache) {
  // Thirteen c's and a last letter from a to k make eleven identifiers of the needed 14 letters.
  for (int i = 0; i < 11; ++i) WritePano("p" + std::to_string(i) + ".pno", std::string(13, 'c') + char('a' + i));
  Get(Path("root.xml"));
  PanoCatalogue& catalogue = core_->Catalogue();
  std::vector<PanoFileReader*> pinned;
  // SelPanoFileReader hands out a reader pinned, and GetRawImageInfo lets it go again. Until that
  // call the reader may not be reused for another panorama.
  for (int i = 0; i < 10; ++i) pinned.push_back(catalogue.SelPanoFileReader(PanoFileReader::DigiFromBase26((std::string(13, 'c') + char('a' + i)).c_str())));
  for (PanoFileReader* r : pinned) ASSERT_NE(r, nullptr);
  // Every reader pinned: the eleventh panorama gets an eleventh reader.
  PanoFileReader* eleventh = catalogue.SelPanoFileReader(PanoFileReader::DigiFromBase26("ccccccccccccck"));
  ASSERT_NE(eleventh, nullptr);
  EXPECT_EQ(catalogue.CachedReaders(), 11u);
  // Unpinned, the least recently stamped reader is the one reused.
  for (PanoFileReader* r : pinned) r->GetRawImageInfo();
  eleventh->GetRawImageInfo();
  WritePano("late.pno", "ccccccccccccdz");
  Get(Path("update.xml"));
  PanoFileReader* reused = catalogue.SelPanoFileReader(PanoFileReader::DigiFromBase26("ccccccccccccdz"));
  EXPECT_EQ(reused, pinned[0]);
  EXPECT_EQ(catalogue.CachedReaders(), 11u);
  // Lets the last reader go, so that none is still pinned when TearDown destroys the core.
  reused->GetRawImageInfo();
}

TEST_F(CoreTest, SameIdentifierTwiceAndDeletion) {
  WritePano("old.pno", "ffffffffffffff");
  WritePano("new.pno", "ffffffffffffff");
  // Both files carry one identifier, and the later time wins the listing: 2000000 against 1000000
  // puts new.pno there and hides old.pno.
  SetTime("old.pno", 1000000);
  SetTime("new.pno", 2000000);
  WritePano("other.pno", "gggggggggggggg");
  EXPECT_EQ(Get(Path("pano_list.txt")).text(), "ffffffffffffff new.pno\r\ngggggggggggggg other.pno\r\n");

  // A reader of one of them is pinned while the deletion starts: it waits.
  PanoFileReader* reader = core_->Catalogue().SelPanoFileReader(PanoFileReader::DigiFromBase26("gggggggggggggg"));
  ASSERT_NE(reader, nullptr);
  // The release has to come from another thread, because the deletion below waits for the reader
  // on this one. The 100 ms give the request time to reach that wait.
  std::thread release([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reader->GetRawImageInfo();
  });
  fs::create_directories(root_ + "out/gggggggggggggg_preview");
  // One request names several panoramas, parted by semicolons. Entries that are no identifier, as
  // "x..y" and "abc", do not spoil the rest or the answer. Of two files with one identifier only
  // the listed one is deleted, so old.pno stays, and a preview folder goes with its panorama.
  EXPECT_EQ(Get(Path("ffffffffffffff;gggggggggggggg;x..y;abc.del")).text(), "OK");
  release.join();
  EXPECT_FALSE(fs::exists(root_ + "out/new.pno"));
  EXPECT_FALSE(fs::exists(root_ + "out/other.pno"));
  EXPECT_FALSE(fs::exists(root_ + "out/gggggggggggggg_preview"));
  EXPECT_TRUE(fs::exists(root_ + "out/old.pno"));
  // The walk that drops the deleted entries still holds the newer one while
  // it meets the older file; the walk after lists the older file.
  Get(Path("update.xml"));
  EXPECT_EQ(Get(Path("pano_list.txt")).text(), "ffffffffffffff old.pno\r\n");
  EXPECT_EQ(Get(Path("zzzzzzzzzzzzzz.del")).text(), "OK");
}

// A stitch run again rewrites its panorama in place: the next walk reads it
// anew, also when the new file has the old one's size (only its time tells),
// and the cached reader of the old file is not used for the new one.
TEST_F(CoreTest, RewrittenFileIsReadAgain) {
  WritePano("again.pno", "hhhhhhhhhhhhhh");
  SetTime("again.pno", 1000000);
  Get(Path("root.xml"));
  // Opens a reader on the first file, so that the cache holds one that could wrongly be used after
  // the rewrite.
  EXPECT_EQ(Get(Path("hhhhhhhhhhhhhh_0_0_0.jpg")).status, 200);

  const struct {
    const char* what;
    const char* id;
    long seconds;
    bool sameSize;
  } rewrites[] = {{"a larger panorama", "hhhhhhhhhhhhhh", 1000050, false},
                  {"another of the same size", "gggggggggggggg", 1000100, true}};
  uintmax_t previousSize = fs::file_size(root_ + "out/again.pno");
  for (const auto& r : rewrites) {
    SCOPED_TRACE(r.what);
    testsupport::PanoTestOptions o;
    o.identifier = r.id;
    o.topLevel = 11;
    o.markerTiles = true;
    testsupport::PanoTestFile file;
    ASSERT_TRUE(testsupport::WritePanoTestFile(root_ + "out/again.pno", o, &file));
    SetTime("again.pno", r.seconds);
    const uintmax_t size = fs::file_size(root_ + "out/again.pno");
    // Checks that the case is what it claims to be. If the second rewrite had another size, the
    // walk could notice it by size and the time would go untested.
    ASSERT_EQ(size == previousSize, r.sameSize);
    previousSize = size;
    const std::string xml = Get(Path("update.xml")).text();
    EXPECT_NE(xml.find("set_id=\"aaaaaaaaaaaaaa\""), std::string::npos);
    EXPECT_NE(xml.find(std::string("group_id=\"") + r.id + "\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("max_zoom_level=\"11\""), std::string::npos);
    EXPECT_EQ(Get(Path("pano_list.txt")).text(), std::string(r.id) + " again.pno\r\n");
    // The tile must hold something, or the comparison below could match on an empty body.
    ASSERT_FALSE(file.Tile(1, 0, 0)->jpeg.empty());
    EXPECT_EQ(Get(Path(std::string(r.id) + "_1_0_0.jpg")).body, file.Tile(1, 0, 0)->jpeg);
  }
}

TEST(SettingsText, LinesAndKeys) {
  const struct {
    const char* text;
    int autostitch;
  } cases[] = {{":5", 1},          {"autostitch:", 1},     {"autostitch", 1},   {"autostitch:7x", 7},
               {"AUTOSTITCH:0", 1}, {"autostitch:0\r\n", 0}, {"x\nautostitch:3", 3}, {"autostitch:99999999999", 2147483647}};
  // A line without a key, colon or number leaves the default, here 1. Keys are matched with their
  // case, digits count up to the first other character ("7x" gives 7), and a value too large is
  // held at 2147483647, the largest 32-bit int.
  for (const auto& c : cases) {
    SettingsBlock block;
    block.Parse(c.text);
    EXPECT_EQ(block.Get("autostitch"), c.autostitch) << c.text;
  }
  SettingsBlock block;
  EXPECT_EQ(block.Get("exposure"), 16);
  EXPECT_EQ(block.Get("capev"), 9);
  EXPECT_EQ(block.Get("velt3dmode"), 0);
  // An unknown key gives -1, which tells it from a setting that is 0.
  EXPECT_EQ(block.Get("nothing"), -1);
  EXPECT_STREQ(SettingsBlock::Key(SettingsBlock::kCount - 1), "velt3dmode");
}

TEST_F(CoreTest, SaveAndLoadSettings) {
  EXPECT_EQ(Get(Path("load.ini")).text(), "File not found");
  // The camera cannot be reached: the link's text with 404, the settings saved all the same.
  const NativeServerCoreReply saved = Get(Path("save_autostitch-0_mutemode-1.ini"));
  EXPECT_EQ(saved.status, 404);
  EXPECT_EQ(saved.text().rfind("ERROR", 0), 0u) << saved.text();
  std::ifstream in(root_ + "Settings.ini", std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, "autostitch:0\r\nmutemode:1\r\n");
  EXPECT_EQ(core_->Settings().Get("autostitch"), 0);
  EXPECT_EQ(core_->Settings().Get("mutemode"), 1);

  std::ofstream(root_ + "Settings.ini", std::ios::binary) << "stitchwb:12\r\ngamma:1\r\n";
  // Loading reads the file anew, so a change made behind the core's back reaches both the reply
  // and the settings in memory.
  const NativeServerCoreReply loaded = Get(Path("load.ini"));
  EXPECT_EQ(loaded.status, 200);
  EXPECT_EQ(loaded.text(), "stitchwb:12\r\ngamma:1\r\n");
  EXPECT_EQ(core_->Settings().Get("stitchwb"), 12);
  EXPECT_EQ(core_->Settings().Get("gamma"), 1);
}

// A file that cannot be opened reads as empty text. The reader thread of the test with parallel
// saves therefore also counts a moment in which the file is gone.
std::string SettingsFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Tells a file put in place of the old one from one rewritten where it was; 0 stands for no file.
ino_t SettingsInode(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// A save puts a new settings file in place (another inode), or, when the
// folder cannot take the temporary file or the disk is full, keeps the old
// one whole and answers the failure.
TEST_F(CoreTest, SaveReplacesTheSettingsFileOrKeepsTheOldOne) {
  enum class Fault { kNone, kFolderNotWritable, kDiskFull };
  const struct {
    const char* name;
    Fault fault;
    const char* answer;  // null: the camera's answer (it cannot be reached)
  } cases[] = {{"written", Fault::kNone, nullptr},
               {"folder not writable", Fault::kFolderNotWritable, "File not found"},
               {"disk full", Fault::kDiskFull, "File write error"}};
  const std::string settings = root_ + "Settings.ini";
  const std::string old = "autostitch:1\r\nmutemode:0\r\nstitchwb:12\r\n";
  for (const auto& c : cases) {
    std::ofstream(settings, std::ios::binary) << old;
    const ino_t before = SettingsInode(settings);
    const std::string save = Path("save_autostitch-0_mutemode-1.ini");
    NativeServerCoreReply reply;
    if (c.fault == Fault::kFolderNotWritable) {
      // Creating or renaming a file needs write permission on its folder, so taking that away
      // stops the temporary file while Settings.ini itself stays writable.
      ASSERT_EQ(chmod(root_.c_str(), 0555), 0);
      if (geteuid() == 0) {
        // Root writes into any folder: the save runs in a child that is not.
        const int answered = testsupport::RunAsNobody([&] {
          const NativeServerCoreReply answer = Get(save);
          return answer.status == 404 && answer.text() == c.answer ? 0 : 1;
        });
        // The rights come back before the skip or any check can leave the test, or the next SetUp
        // could not clear the folder.
        chmod(root_.c_str(), 0755);
        if (answered == testsupport::kCouldNotDrop) GTEST_SKIP() << "this process cannot become an unprivileged user";
        EXPECT_EQ(answered, 0) << "the save's answer in the child";
        // The child's reply does not reach this process, only whether it matched. The expected
        // answer is filled in so that the shared checks below can run on the files.
        reply.status = 404;
        reply.body.assign(c.answer, c.answer + std::strlen(c.answer));
      } else {
        reply = Get(save);
        chmod(root_.c_str(), 0755);
      }
    } else if (c.fault == Fault::kDiskFull) {
      // The disk takes 4 bytes of a file.
      testsupport::FileSizeLimit full(4);
      reply = Get(save);
    } else {
      reply = Get(save);
    }
    // Even the written case ends in 404, because the camera link cannot be reached; the files show
    // whether the save worked.
    EXPECT_EQ(reply.status, 404) << c.name;
    if (c.answer) {
      EXPECT_EQ(reply.text(), c.answer) << c.name;
      EXPECT_EQ(SettingsFileText(settings), old) << c.name;
      EXPECT_EQ(SettingsInode(settings), before) << c.name;
    } else {
      EXPECT_EQ(SettingsFileText(settings), "autostitch:0\r\nmutemode:1\r\n") << c.name;
      EXPECT_NE(SettingsInode(settings), before) << c.name;
    }
    // No temporary file stays beside it.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Settings.ini", "out", "web"})) << c.name;
  }
}

// Saves from several connections at once: whenever the file is read it
// holds one save's text whole, never an empty or a mixed file.
TEST_F(CoreTest, SavesAtOnceLeaveOneWholeSettingsFile) {
  const std::string settings = root_ + "Settings.ini";
  const std::vector<std::string> names = {"save_autostitch-1", "save_autostitch-0_mutemode-1_stitchwb-12",
                                          "save_gamma-1_exposure-16_iso-0_bottommode-0_velt3dmode-0_capev-9"};
  std::vector<std::string> texts;
  for (const std::string& name : names) {
    std::string text;
    // Builds the expected file text from the request name: after the five characters of "save_",
    // an underscore becomes a line end and a hyphen a colon, so "save_autostitch-1" gives
    // "autostitch:1" and a line end.
    for (char ch : name.substr(5)) text += ch == '_' ? std::string("\r\n") : std::string(1, ch == '-' ? ':' : ch);
    texts.push_back(text + "\r\n");
  }
  // A whole text has to be there before the reader starts, or its first looks would count as torn.
  std::ofstream(settings, std::ios::binary) << texts[0];
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const std::string seen = SettingsFileText(settings);
      if (std::find(texts.begin(), texts.end(), seen) == texts.end()) ++torn;
    }
  });
  std::vector<std::thread> savers;
  for (size_t k = 0; k < names.size(); ++k)
    savers.emplace_back([&, k] {
      for (int round = 0; round < 20; ++round) Get(Path(names[k] + ".ini"));
    });
  // The reader runs until the last saver is done, so that it watches all 60 saves, and is joined
  // before torn is judged.
  for (std::thread& saver : savers) saver.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_NE(std::find(texts.begin(), texts.end(), SettingsFileText(settings)), texts.end());
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 3);
}

TEST(PanoSummary, Lines) {
  TagRawImageInfo h;
  // Zeroes every field, so that the summary depends on nothing but what the test sets.
  std::memset(&h, 0, sizeof h);
  h.deviceId = 3;
  h.hdrMode = 2;
  h.evBiasMode = -3;
  h.gain1 = 32;
  h.shutterLines1 = 2400;
  h.totalRows1 = 1000;  // 1/50 s
  EXPECT_EQ(PanoCatalogue::ExifFromRawImageInfo(&h, false, PanoCatalogue::ModelNames::kCameraApp),
            "Oxa Q2,1/50.0s,ISO200,EV-1,HDR3,GPS NO,LIDAR NO");
  // Each case puts its exposure (lines x rows, gain) into the slot the
  // header selects and zeros everywhere else.
  const struct {
    int device, hdr, bias, sel, slot, lines, rows, gain;
    bool lidar, gps;
    std::string expected;
  } cases[] = {
      {10, 4, 2, 0, 3, 120000, 1000, 16, true, false, "Velt,1/1.00s,ISO100,EV+2/3,HDR6,GPS NO,LIDAR OK"},
      {11, 6, 0, 0, 3, 240000, 1000, 0, false, true, "Velt 3D,2.00000s,ISO0,EV+0,HDR6+,GPS OK,LIDAR NO"},
      {12, 3, 0, 0, 1, 0, 1000, 32, false, false, "Velt Max,0s,ISO200,Manual,HDR3,GPS NO,LIDAR NO"},
      {2, 0, -1, 3, 2, 24000, 100, 32, false, false, "Oxa Q,1/50.0s,ISO200,EV-1/3,HDR3,GPS NO,LIDAR NO"},
      {4, 0, 6, 0, 1, 6000, 1000, 48, false, false, "Oxa K2,1/20.0s,ISO300,EV+2,HDR3,GPS NO,LIDAR NO"},
      {4, 0, 0, 0, 1, 480, 1000, 32, false, false, "Oxa K2,1/250s,ISO200,EV+0,HDR3,GPS NO,LIDAR NO"},
      {4, 4, 0, 9, 5, 480, 1000, 32, false, false, "Oxa K2,1/250s,ISO200,EV+0,HDR6,GPS NO,LIDAR NO"},
  };
  // Outside the Oxa Q case the time is lines / rows / 120 seconds: 6000 / 1000 / 120 is 1/20 s.
  // For the Oxa Q, 24000 / 100 is divided by 12000, giving 1/50 s. ISO is gain x 100 / 16, so 48
  // gives 300. The bias counts thirds: 2 is +2/3 and 6 is +2.
  for (const auto& c : cases) {
    TagRawImageInfo x;
    std::memset(&x, 0, sizeof x);
    x.deviceId = c.device;
    x.hdrMode = c.hdr;
    x.evBiasMode = c.bias;
    x.hdrSelIdxB = c.sel;
    x.latitude = c.gps ? 1 : 0;
    // The header names its six slots one by one; these tables let a case choose one by number.
    int32_t* lines[6] = {&x.shutterLines0, &x.shutterLines1, &x.shutterLines2, &x.shutterLines3, &x.shutterLines4, &x.shutterLines5};
    int32_t* rows[6] = {&x.totalRows0, &x.totalRows1, &x.totalRows2, &x.totalRows3, &x.totalRows4, &x.totalRows5};
    int32_t* gains[6] = {&x.gain0, &x.gain1, &x.gain2, &x.gain3, &x.gain4, &x.gain5};
    *lines[c.slot] = c.lines;
    *rows[c.slot] = c.rows;
    *gains[c.slot] = c.gain;
    EXPECT_EQ(PanoCatalogue::ExifFromRawImageInfo(&x, c.lidar, PanoCatalogue::ModelNames::kCameraApp), c.expected);
  }
  h.deviceId = 11;
  // The comma belongs to the comparison: device 11 is "Velt 3D" to the camera app but plain "Velt"
  // to the viewer.
  EXPECT_EQ(PanoCatalogue::ExifFromRawImageInfo(&h, false, PanoCatalogue::ModelNames::kViewer).substr(0, 5), "Velt,");
}

// A page left open from an earlier run repeats its stale SubDir: the
// address is not refused for it; distinct guesses still are.
TEST_F(CoreTest, OnlyDistinctWrongSubDirsCountTowardsTheRefusal) {
  // A SubDir holds letters only: these are all wrong.
  const std::vector<std::string> stale(3 * NativeServerCore::kSubDirMissesPerMinute, "0ldold");
  // The repeated name comes first, since both lists go to the same core and a refusal brought on
  // by the guesses would spoil this check.
  EXPECT_FALSE(testsupport::RefusedAfter(core_, stale));
  std::vector<std::string> guesses;
  // The changing last letter makes each guess a different name, and the leading 0 keeps all of
  // them from matching the SubDir.
  for (int i = 0; i < NativeServerCore::kSubDirMissesPerMinute; ++i) guesses.push_back("0ldol" + std::string(1, char('a' + i)));
  EXPECT_TRUE(testsupport::RefusedAfter(core_, guesses));
}

}  // namespace
