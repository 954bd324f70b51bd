// Miravo's local API core behind the HTTP listener, in the api_host program
// over a folder with two panoramas: curl and headless Chromium on
// 127.0.0.1 read it as the web page does.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakecamera/FakeCamera.h"
#include "tests/support/BuildTreePaths.h"
#include "tests/desktop/FifoRequests.h"
#include "tests/desktop/HeldReplies.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/NonRegularFiles.h"
#include "tests/support/StitchableCapture.h"
#include "tests/support/PanoTestWriter.h"
#include "tests/support/WebPageFetch.h"

namespace {

namespace fs = std::filesystem;

using testsupport::Curl;
using testsupport::Fetched;
using testsupport::ReadWholeFile;

// The host program for the length of a test.
class Host {
public:
  // stitcher and cameraFile: the program stitch tasks run and the camera's
  // file address it is given; none by default.
  Host(const std::string& web, const std::string& out, const std::string& portFile, const std::string& stitcher = "",
       const std::string& cameraFile = "")
      : program_(stitcher.empty() ? std::vector<std::string>{buildtree::kApiHost, web, out, portFile, "300"}
                                  : std::vector<std::string>{buildtree::kApiHost, web, out, portFile, "600", stitcher,
                                                             cameraFile},
                 portFile + ".out", portFile + ".err") {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < giveUp) {
      std::istringstream line(ReadWholeFile(portFile));
      if (line >> port_ >> subDir_) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  int port() const { return port_; }
  pid_t pid() const { return program_.pid(); }
  const std::string& subDir() const { return subDir_; }
  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + subDir_ + "/" + name;
  }

private:
  testsupport::BackgroundProgram program_;
  int port_ = 0;
  std::string subDir_;
};

class LocalApiHost : public ::testing::Test {
protected:
  void SetUp() override {
    root_ = ::testing::TempDir() + "apihost/";
    fs::remove_all(root_);
    fs::create_directories(root_ + "out");
    for (int top : {10, 11}) {
      testsupport::PanoTestOptions o;
      o.topLevel = top;
      o.identifier = top == 10 ? "bbbbbbbbbbbbbb" : "cccccccccccccc";
      ASSERT_TRUE(testsupport::WritePanoTestFile(root_ + "out/top" + std::to_string(top) + ".pno", o));
    }
    host_.reset(new Host(buildtree::kTestWebDir, root_ + "out", root_ + "port"));
    ASSERT_GT(host_->port(), 0);
    ASSERT_EQ(host_->subDir().size(), 6u);
  }
  std::string root_;
  std::unique_ptr<Host> host_;
};

TEST_F(LocalApiHost, CurlReadsTheRoutesAsTheCoreAnswers) {
  const Fetched root = Curl(host_->Url("root.xml"));
  EXPECT_EQ(root.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << root.head;
  EXPECT_NE(root.head.find("Content-Type: text/xml\r\n"), std::string::npos) << root.head;
  EXPECT_EQ(root.body.rfind("<?xml version=\"1.0\"?>\r\n<pano_set set_id=\"aaaaaaaaaaaaaa\">\r\n\t<pano_group group_id=\"bbbbbbbbbbbbbb\">", 0), 0u);
  EXPECT_EQ(Curl(host_->Url("pano_list.txt")).body, "bbbbbbbbbbbbbb top10.pno\r\ncccccccccccccc top11.pno\r\n");
  const Fetched missing = Curl(host_->Url("nothing.pno"));
  EXPECT_EQ(missing.head.rfind("HTTP/1.1 404 NOT FOUND\r\n", 0), 0u) << missing.head;
  EXPECT_EQ(missing.body, "CAN NOT open PNO File");
  EXPECT_EQ(Curl(host_->Url("top10.pno")).body, ReadWholeFile(root_ + "out/top10.pno"));
  // %00 in a name never cuts it short: the listener refuses such a path.
  EXPECT_EQ(Curl(host_->Url("top10.pno%00.jpg")).head.rfind("HTTP/1.1 400", 0), 0u);
  const std::string other = host_->subDir() == "abcdef" ? "abcdeg" : "abcdef";
  EXPECT_EQ(Curl("http://127.0.0.1:" + std::to_string(host_->port()) + "/" + other + "/local_.html").body,
            "INVALID request SubDir");
}

// A FIFO under a download's name, under the start page's template and under
// a preview image's: 60 requests of each are answered as when the file is
// missing, and a listing asked meanwhile is answered at once.
TEST(LocalApiHostFifo, AFifoIsAnsweredAsAMissingFileWithoutHoldingTheServer) {
  const std::string root = ::testing::TempDir() + "apihost_fifo/";
  fs::remove_all(root);
  fs::create_directories(root + "out");
  fs::create_directories(root + "web");
  fs::copy_file(std::string(buildtree::kTestWebDir) + "/bundle.js", root + "web/bundle.js");
  testsupport::PanoTestOptions o;
  o.identifier = "bbbbbbbbbbbbbb";
  ASSERT_TRUE(testsupport::WritePanoTestFile(root + "out/top10.pno", o));
  Host host(root + "web", root + "out", root + "port");
  ASSERT_GT(host.port(), 0);
  const struct {
    const char* name;
    std::string fifo;
  } cases[] = {{"hang.pno", root + "out/hang.pno"},
               {"local_.html", root + "web/template.html"},
               {"preview_2024-05-17_10.20.30_1.jpg", root + "out/2024-05-17_10.20.30_preview/IMG_01.jpg"}};
  fs::create_directories(root + "out/2024-05-17_10.20.30_preview");
  for (const auto& c : cases) {
    const std::string target = "/" + host.subDir() + "/" + c.name;
    const testsupport::HttpAnswer missing = testsupport::PendingGets(host.port(), target, 1).Answers().front();
    ASSERT_EQ(missing.status, 404) << c.name << "\n" << missing.head;
    ASSERT_TRUE(testsupport::MakeNonRegularFile(c.fifo, testsupport::NonRegularFile::kFifo)) << c.fifo;
    const testsupport::FifoRequests run =
        testsupport::RequestAFifo(host.port(), target, "/" + host.subDir() + "/root.xml", c.fifo);
    EXPECT_TRUE(run.otherInTime) << c.name << ": " << run.otherSeconds << " s";
    EXPECT_EQ(run.other.status, 200) << c.name << "\n" << run.other.head;
    EXPECT_TRUE(run.answersInTime) << c.name << ": " << run.answersSeconds << " s";
    ASSERT_EQ(run.answers.size(), 60u);
    for (const testsupport::HttpAnswer& answer : run.answers) {
      EXPECT_EQ(answer.status, missing.status) << c.name << "\n" << answer.head;
      EXPECT_EQ(answer.body, missing.body) << c.name;
      if (answer.status != missing.status || answer.body != missing.body) break;
    }
  }
}

using testsupport::ResidentKiB;

// Large files of every route that answers a file: the start page (from the
// template), the script, a preview image, a download.
class LocalApiHostLargeFiles : public ::testing::Test {
protected:
  static constexpr size_t kSize = 8u << 20;
  void SetUp() override {
    root_ = ::testing::TempDir() + "apihost_large/";
    fs::remove_all(root_);
    fs::create_directories(root_ + "web");
    fs::create_directories(root_ + "out/2024-05-17_10.20.30_preview");
    ASSERT_TRUE(testsupport::WriteLargeText(root_ + "web/template.html", kSize, "<div torvan_mode=\"\"></div>"));
    for (const char* file : {"web/bundle.js", "out/2024-05-17_10.20.30_preview/IMG_01.jpg", "out/large.pno"})
      ASSERT_TRUE(testsupport::WriteLargeText(root_ + file, kSize));
    host_.reset(new Host(root_ + "web", root_ + "out", root_ + "port"));
    ASSERT_GT(host_->port(), 0);
  }
  std::vector<testsupport::LargeReply> Replies() const {
    const std::string at = "/" + host_->subDir() + "/";
    return {{at + "local_.html", root_ + "web/template.html"},
            {at + "bundle.js", root_ + "web/bundle.js"},
            {at + "preview_2024-05-17_10.20.30_1.jpg", root_ + "out/2024-05-17_10.20.30_preview/IMG_01.jpg"},
            {at + "large.pno", root_ + "out/large.pno"}};
  }
  std::string root_;
  std::unique_ptr<Host> host_;
};

TEST_F(LocalApiHostLargeFiles, ClientsThatTakeNothingCostTheServerItsBuffersOnly) {
  testsupport::ExpectHeldRepliesCostBuffersOnly(host_->port(), host_->pid(), Replies(), static_cast<long long>(kSize));
}

TEST_F(LocalApiHostLargeFiles, AFileCutShortOnceItsHeadIsOutEndsTheConnection) {
  testsupport::ExpectACutFileEndsTheConnection(host_->port(), Replies());
}

// A download goes out from its file as the client takes it: two clients
// that take the first quarter MiB of a 48 MiB panorama and wait leave the
// server's memory as it was (the file is never held whole).
TEST_F(LocalApiHost, ADownloadIsSentFromItsFileAsTheClientTakesIt) {
  const long long size = 48LL << 20;
  {
    std::ofstream(root_ + "out/large.pno", std::ios::binary) << "PNO";
    fs::resize_file(root_ + "out/large.pno", static_cast<std::uintmax_t>(size));  // sparse: no disk used
  }
  ASSERT_EQ(Curl(host_->Url("top10.pno")).body, ReadWholeFile(root_ + "out/top10.pno"));
  const long before = ResidentKiB(host_->pid());
  ASSERT_GT(before, 0);
  std::vector<int> clients;
  std::vector<std::string> received;
  const std::string request = "GET /" + host_->subDir() + "/large.pno HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int i = 0; i < 2; ++i) {
    const int fd = testsupport::ConnectLoopback(host_->port());
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string bytes;
    char chunk[65536];
    while (bytes.size() < (256u << 10)) {
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      bytes.append(chunk, static_cast<size_t>(n));
    }
    received.push_back(bytes);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long during = ResidentKiB(host_->pid());
  for (int fd : clients) close(fd);
  for (const std::string& bytes : received) {
    EXPECT_EQ(bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << bytes.substr(0, 200);
    EXPECT_NE(bytes.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
    EXPECT_NE(bytes.find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
    EXPECT_NE(bytes.find("\r\n\r\nPNO"), std::string::npos);
  }
  EXPECT_LT(during - before, 24 * 1024) << "KiB before " << before << ", while two downloads wait " << during;
  std::printf("api_host resident: %ld KiB before, %ld KiB while two 48 MiB downloads wait\n", before, during);
}

// Every refusal of the path grammar and the tile routes goes out as 404
// "NOT FOUND" with its text as a text/html body.
TEST_F(LocalApiHost, RefusalsGoOutAs404NotFound) {
  const struct {
    std::string name, answer;
  } cases[] = {
      {"root", "ERROR request ExtName"},
      {".xml", "ERROR request MainName"},
      {"root.XML", "INVALID request ExtName"},
      {"Root.xml", "INVALID request .xml FileName"},
      {"local.html", "INVALID request .html FileName"},
      {"other.js", "INVALID request .js FileName"},
      {"x.con", "INVALID request .con FileName"},
      {"x.txt", "INVALID request .txt FileName"},
      {"save_.ini", "INVALID request .ini FileName"},
      {"bbbbbbbbbbbbbb.jpg", "INVALID request .jpg FileName"},
      {"bbbbbbbbbbbbb_0_0_0.jpg", "INVALID request .jpg FileName: Invalid panoID"},
      {"bbbbbbbbbbbbbb_13_0_0.jpg", "INVALID request .jpg FileName: Invalid zoomLevel"},
      {"bbbbbbbbbbbbbb_0_32_0.jpg", "INVALID request .jpg FileName: Invalid mosaicIdxY"},
      {"bbbbbbbbbbbbbb_0_0_64.jpg", "INVALID request .jpg FileName: Invalid mosaicIdxX"},
      {"zzzzzzzzzzzzzz_0_0_0.jpg", "ERROR when read PanoFile"},
      {"bbbbbbbbbbbbbb_1_0_0.jpg", "ERROR GetJpgDataBuf"},
      {"bbbbbbbbbbbbbb_0_0.pnt", "ERROR GetPointCloudDataBuf"},
      {"bbbbbbbbbbbbbb_16_0.pnt", "INVALID request .pnt FileName: Invalid mosaicIdxY"},
      {"bbbbbbbbbbbbbb_0_32.pnt", "INVALID request .pnt FileName: Invalid mosaicIdxX"},
      {"bbbbbbbbbbbbb_0_0.pnt", "INVALID request .pnt FileName: Invalid panoID"},
      {"bbbbbbbbbbbbbb_0.pnt", "INVALID request .pnt FileName"},
      {"bbbbbbbbbbbbbbx.png", "INVALID request .png FileName: Invalid panoID"},
      {"bbbbbbbbbbbbbb_.png", "ERROR GetPlanPngDataBuf"},
      {"bbbbbbbbbbbbb_.x3d", "INVALID request .x3d FileName: Invalid panoID"},
      {"bbbbbbbbbbbbbb_.x3d", "ERROR GetModel3DDataBuf"},
      {"zzzzzzzzzzzzzz.exf", "ERROR when read PanoFile"},
      {"nothing.pno", "CAN NOT open PNO File"},
  };
  Curl(host_->Url("root.xml"));
  for (const auto& c : cases) {
    const Fetched f = Curl(host_->Url(c.name));
    EXPECT_EQ(f.head.rfind("HTTP/1.1 404 NOT FOUND\r\n", 0), 0u) << c.name << "\n" << f.head;
    EXPECT_NE(f.head.find("Content-Type: text/html\r\n"), std::string::npos) << c.name;
    EXPECT_EQ(f.body, c.answer) << c.name;
  }
  const Fetched summary = Curl(host_->Url("bbbbbbbbbbbbbb.exf"));
  EXPECT_EQ(summary.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_EQ(summary.body, "Velt Max,1/50.0s,ISO200,EV+0,HDR3,GPS NO,LIDAR NO");
}

// The panorama set over HTTP: the 'a' form lists every panorama, the 'z'
// form says nothing changed since the last walk.
TEST(LocalApiHostSet, AnnouncesChangesOnly) {
  const std::string root = ::testing::TempDir() + "apihostset/";
  fs::remove_all(root);
  fs::create_directories(root + "out");
  Host host(buildtree::kTestWebDir, root + "out", root + "port");
  ASSERT_GT(host.port(), 0);
  const std::string head = "<?xml version=\"1.0\"?>\r\n";
  const std::string all = head + "<pano_set set_id=\"aaaaaaaaaaaaaa\">\r\n", none = head + "<pano_set set_id=\"zzzzzzzzzzzzzz\">\r\n";
  EXPECT_EQ(Curl(host.Url("root.xml")).body, all + "</pano_set>\r\n");
  EXPECT_EQ(Curl(host.Url("update.xml")).body, none + "</pano_set>\r\n");
  testsupport::PanoTestOptions o;
  o.markerTiles = true;
  ASSERT_TRUE(testsupport::WritePanoTestFile(root + "out/new.pno", o));
  const std::string listed = Curl(host.Url("update.xml")).body;
  EXPECT_EQ(listed.rfind(all + "\t<pano_group group_id=\"bcdefghijklmno\">\r\n", 0), 0u) << listed;
  EXPECT_EQ(Curl(host.Url("update.xml")).body, none + "</pano_set>\r\n");
  EXPECT_EQ(Curl(host.Url("root.xml")).body, listed);
}

bool WaitFor(const std::function<bool()>& condition, int seconds, int stepMs = 50) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
  return true;
}

// The panorama a stitch wrote, as the page sees it: the set update lists it
// under the 'a' set id and its top tile is served (the tile's bytes when
// given). id: the identifier expected, or empty for any 14 letters.
void ExpectListedWithItsTile(const Host& host, std::string id, const std::vector<uint8_t>* tile, int seconds = 30) {
  const std::string all = "<?xml version=\"1.0\"?>\r\n<pano_set set_id=\"aaaaaaaaaaaaaa\">\r\n\t<pano_group group_id=\"";
  std::string listed;
  ASSERT_TRUE(WaitFor([&] { return (listed = Curl(host.Url("update.xml")).body).find("<pano_group") != std::string::npos; }, seconds, seconds > 30 ? 500 : 50))
      << listed;
  ASSERT_EQ(listed.rfind(all, 0), 0u) << listed;
  const std::string listedId = listed.substr(all.size(), listed.find('"', all.size()) - all.size());
  if (id.empty()) {
    EXPECT_EQ(listedId.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << listed;
    EXPECT_EQ(listedId.size(), 14u) << listed;
    id = listedId;
  }
  EXPECT_EQ(listedId, id) << listed;
  const Fetched top = Curl(host.Url(id + "_0_0_0.jpg"));
  EXPECT_EQ(top.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << top.head;
  EXPECT_FALSE(top.body.empty());
  if (tile) {
    EXPECT_EQ(top.body, std::string(tile->begin(), tile->end()));
  }
}

// A stitch request through the host runs its task as a process (here the
// scripted stand-in for KestrioCore), whose panorama the next update lists.
TEST(LocalApiHostStitch, StitchRequestRunsTheTaskAndItsPanoramaIsListed) {
  testsupport::TempFolder folder;
  const std::string out = folder.Sub("out", true), fake = folder.Sub("fake", true);
  setenv("FAKE_KESTRIO_DIR", fake.c_str(), 1);
  Host host(buildtree::kTestWebDir, out, folder.Path() + "port", buildtree::kFakeKestrio, "127.0.0.1:9");
  ASSERT_GT(host.port(), 0);
  EXPECT_EQ(Curl(host.Url("root.xml")).body.find("<pano_group"), std::string::npos);
  const std::string name = testsupport::kFixtureCaptureName;
  EXPECT_EQ(Curl(host.Url("0_1_" + name + ".sti")).body, "OK");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(out + "/" + name + ".pno"); }, 30));
  testsupport::PanoTestOptions o;  // what the stand-in writes
  o.name = name;
  o.markerTiles = true;
  const testsupport::PanoTestFile expected = testsupport::BuildPanoTestFile(o);
  ExpectListedWithItsTile(host, o.identifier, &expected.Tile(0, 0, 0)->jpeg);
  const std::string runs = ReadWholeFile(fake + "/runs.log");
  EXPECT_NE(runs.find("\x1f-ori_id:" + name + "\x1f"), std::string::npos) << runs;
}

// The same with KestrioCore (its test build, which draws the panorama at
// 8,192 x 4,096): started by the host's runner, it downloads the capture from
// the fake camera that the host's file link names.
// The capture is the synthetic sphere, the smallest fixture whose panorama
// covers the sphere as the desktop reader asks (the plain gray fixture
// stitches to a band); the library names the panorama after the capture's
// own time.
TEST(LocalApiHostStitch, KestrioCoreDownloadsFromTheCameraAndThePanoramaIsListed) {
  testsupport::TempFolder folder;
  const std::string out = folder.Sub("out", true), captures = folder.Sub("captures", true) + "/";
  const std::string name = testsupport::kFixtureCaptureName;
  ASSERT_TRUE(testsupport::WriteWholeFile(captures + name + ".ori", testsupport::StitchableCaptureBytes()));
  FakeCameraConfig config;
  config.captureFolder = captures;
  config.maxConnections = 1;
  config.lifetimeMs = 600000;
  FakeCamera camera(config);
  ASSERT_TRUE(camera.Start());
  Host host(buildtree::kTestWebDir, out, folder.Path() + "port", buildtree::kKestrioSmallPanorama, camera.Address());
  ASSERT_GT(host.port(), 0);
  EXPECT_EQ(Curl(host.Url("root.xml")).body.find("<pano_group"), std::string::npos);
  EXPECT_EQ(Curl(host.Url("0_1_" + name + ".sti")).body, "OK");
  ExpectListedWithItsTile(host, "", nullptr, 500);
  ASSERT_EQ(camera.Requests().size(), 1u);
  EXPECT_NE(camera.Requests()[0].find("get_file?session=&filename=" + name + "&onlypreview=0"), std::string::npos)
      << camera.Requests()[0];
}

TEST_F(LocalApiHost, GuessingTheFolderIsRefusedAfterTwentyMisses) {
  const std::string base = "http://127.0.0.1:" + std::to_string(host_->port()) + "/";
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Curl(base + "zzzzz" + char('a' + i) + "/root.xml").body, "INVALID request SubDir");
  const Fetched refused = Curl(base + "zzzzzz/root.xml");
  EXPECT_EQ(refused.head.rfind("HTTP/1.1 403", 0), 0u) << refused.head;
  // Even the right folder, from that address, for the minute.
  EXPECT_EQ(Curl(host_->Url("root.xml")).head.rfind("HTTP/1.1 403", 0), 0u);
}

TEST_F(LocalApiHost, HeadlessChromiumDrawsEveryTile) {
  if (testsupport::ChromiumPath().empty()) GTEST_SKIP() << "no headless Chromium on this machine";
  const std::string result = testsupport::ChromiumPageResult(host_->Url("local_.html"), root_);
  // Levels 0, 2, 4 of the first panorama (1 + 2 + 8 tiles) and 1, 3, 5 of
  // the second (2 + 6 + 18), each tile in the colour of its place.
  const std::string expected = "torvan_mode=5 torvan_id= torvan_account= torvan_local=" + host_->subDir() + ";";
  EXPECT_EQ(result.rfind(expected, 0), 0u) << result;
  EXPECT_NE(result.find(" lang=en panoramas=2 ok=37 wrong=0 failed=0"), std::string::npos) << result;
}

}  // namespace
