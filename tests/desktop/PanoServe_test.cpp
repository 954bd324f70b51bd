// PanoServe run from a temporary application folder (a copy of the program
// beside its settings file, web root and panorama folder) on 127.0.0.1:
// curl and headless Chromium read it as a browser does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/desktop/FifoRequests.h"
#include "tests/desktop/HeldReplies.h"
#include "tests/support/BuildTreePaths.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/NonRegularFiles.h"
#include "tests/support/PanoTestWriter.h"
#include "tests/support/WebPageFetch.h"
#include "tests/tours/TourTestWriter.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Curl;
using testsupport::Fetched;
using testsupport::ReadWholeFile;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The service in its application folder, listening on a loopback port.
class PanoServeProcess {
public:
  // stdoutFd: its standard output (a pipe, say) instead of the file "stdout".
  explicit PanoServeProcess(const std::string& appFolder, int stdoutFd = -1) : folder_(appFolder) {
    fs::copy_file(buildtree::kPanoServe, folder_ + "PanoServe", fs::copy_options::overwrite_existing);
    // A port found free can be taken before the service binds it: try another.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const int port = testsupport::FreeLoopbackPort();
      WriteText(folder_ + "severconfig.ini", "[listener]\nhost=127.0.0.1\nport=" + std::to_string(port) + "\n");
      program_.reset(stdoutFd >= 0
                         ? new testsupport::BackgroundProgram({folder_ + "PanoServe"}, stdoutFd, folder_ + "stderr")
                         : new testsupport::BackgroundProgram({folder_ + "PanoServe"}, folder_ + "stdout",
                                                              folder_ + "stderr"));
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < giveUp && program_->Running()) {
        const std::string log = ReadWholeFile(folder_ + "stderr");
        if (log.find("cannot listen") != std::string::npos) break;
        if (log.find("Application has started") != std::string::npos) {
          port_ = port;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  int port() const { return port_; }
  pid_t pid() const { return program_->pid(); }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Stdout() const { return ReadWholeFile(folder_ + "stdout"); }
  // The signal, and the exit code within limitMs (-1000 when it did not end).
  int Stop(int limitMs, int signal = SIGTERM) { return program_->Stop(limitMs, signal); }

private:
  std::string folder_;
  std::unique_ptr<testsupport::BackgroundProgram> program_;
  int port_ = 0;
};

testsupport::PanoTestFile ColouredPano(const std::string& id, int top) {
  testsupport::PanoTestOptions o;
  o.identifier = id;
  o.topLevel = top;
  return testsupport::BuildPanoTestFile(o);
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class PanoServe : public ::testing::Test {
protected:
  void SetUp() override {
    app_ = ::testing::TempDir() + "panoserve/";
    fs::remove_all(app_);
    fs::create_directories(app_ + "webroot");
    fs::create_directories(app_ + "panofiles");
    for (const char* name : {"index.html", "bundle.js", "template.html"})
      fs::copy_file(std::string(buildtree::kTestWebDir) + "/" + name, app_ + "webroot/" + name);
    // A standalone panorama and one inside a tour, tiles in the colours of their places.
    WriteBytes(app_ + "panofiles/top10.pno", ColouredPano("bbbbbbbbbbbbbb", 10).bytes);
    ASSERT_TRUE(testsupport::WriteTourTestFile(
        app_ + "panofiles/office.roa",
        {testsupport::TourXmlMember("cccccccccccccc", 11, "Hall"),
         {0xFFE1, "c.pno", ColouredPano("cccccccccccccc", 11).bytes},
         {0xFFE3, "photo.jpg", {1, 2, 3}}}));
    server_.reset(new PanoServeProcess(app_));
    ASSERT_GT(server_->port(), 0) << ReadWholeFile(app_ + "stderr");
  }
  std::string app_;
  std::unique_ptr<PanoServeProcess> server_;
};

TEST_F(PanoServe, CurlReadsCommandsDataAndStaticFiles) {
  const Fetched index = Curl(server_->Url("/"));
  EXPECT_EQ(index.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << index.head;
  EXPECT_NE(index.head.find("Content-Type: text/html; charset=UTF-8\r\n"), std::string::npos) << index.head;
  EXPECT_EQ(index.body, ReadWholeFile(app_ + "webroot/index.html"));
  EXPECT_EQ(Curl(server_->Url("/torvan_cmd/ping")).body, "OK");
  // The start page of the service names the language "ch".
  const std::string page = Curl(server_->Url("/torvan_data/local_.html")).body;
  EXPECT_NE(page.find("torvan_mode=\"8\" torvan_id=\"\" torvan_account=\"\" torvan_local=\"\" lang=\"ch\""),
            std::string::npos)
      << page;
  const Fetched root = Curl(server_->Url("/torvan_data/root.xml"));
  EXPECT_NE(root.head.find("Content-Type: text/xml\r\n"), std::string::npos) << root.head;
  EXPECT_EQ(root.body.rfind("\xEF\xBB\xBF<?xml version=\"1.0\"?>\r\n<pano_set set_id=\"aaaaaaaaaaaaaa\">\r\n", 0), 0u);
  EXPECT_NE(root.body.find("<notes>office_Hall</notes>"), std::string::npos) << root.body;
  EXPECT_EQ(Curl(server_->Url("/torvan_data/photo.jpg")).body, std::string("\x01\x02\x03", 3));
  const Fetched refused = Curl(server_->Url("/a/%2e%2e/severconfig.ini"));
  EXPECT_EQ(refused.head.rfind("HTTP/1.1 404 NOT FOUND\r\n", 0), 0u) << refused.head;
  EXPECT_EQ(refused.body, "ERROR request");

  // A panorama added later joins the listing only after get_panoid_list.
  WriteBytes(app_ + "panofiles/later.pno", ColouredPano("dddddddddddddd", 10).bytes);
  EXPECT_EQ(Curl(server_->Url("/torvan_data/root.xml")).body, root.body);
  EXPECT_EQ(Curl(server_->Url("/torvan_cmd/get_panoid_list")).body,
            "bbbbbbbbbbbbbb=top10.pno\ncccccccccccccc=office.roa\ndddddddddddddd=later.pno\n");
  EXPECT_NE(Curl(server_->Url("/torvan_data/root.xml")).body.find("group_id=\"dddddddddddddd\""), std::string::npos);

  const struct {
    const char* extension;
    const char* type;
  } mimes[] = {{"png", "image/png"}, {"jpg", "image/jpeg"}, {"gif", "image/gif"}, {"pdf", "application/pdf"},
               {"txt", "text/plain; charset=UTF-8"}, {"htm", "text/html; charset=UTF-8"}, {"css", "text/css"},
               {"js", "text/javascript"}, {"svg", "image/svg+xml"}, {"woff", "font/woff"}, {"woff2", "font/woff2"},
               {"ttf", "application/x-font-ttf"}, {"eot", "application/vnd.ms-fontobject"},
               {"otf", "application/font-otf"}, {"jpeg", "application/octet-stream"}, {"JPG", "application/octet-stream"}};
  for (const auto& m : mimes) {
    const std::string name = std::string("f.") + m.extension;
    WriteText(app_ + "webroot/" + name, name);
    const Fetched f = Curl(server_->Url("/" + name));
    EXPECT_NE(f.head.find(std::string("Content-Type: ") + m.type + "\r\n"), std::string::npos) << name << "\n" << f.head;
    EXPECT_EQ(f.body, name);
  }
  // It names where it serves, and every request path is one line of its output.
  const std::string where = "127.0.0.1, port " + std::to_string(server_->port()) + ": http://127.0.0.1:" +
                            std::to_string(server_->port()) + "/";
  EXPECT_NE(ReadWholeFile(app_ + "stderr").find("PanoServe: serving " + app_ + "panofiles on " + where),
            std::string::npos) << ReadWholeFile(app_ + "stderr");
  EXPECT_NE(server_->Stdout().find("\n/torvan_cmd/ping\n"), std::string::npos) << server_->Stdout();
}

// A FIFO under a web root file's name, and the listed tour replaced by a
// FIFO: 60 requests of the file, of the tour's photo and of a tile of its
// panorama are answered as when the file is missing, and a listing asked
// meanwhile is answered at once.
TEST_F(PanoServe, AFifoIsAnsweredAsAMissingFileWithoutHoldingTheServer) {
  ASSERT_NE(Curl(server_->Url("/torvan_data/root.xml")).body.find("cccccccccccccc"), std::string::npos);
  fs::remove(app_ + "panofiles/office.roa");
  const struct {
    const char* target;
    std::string fifo;
  } cases[] = {{"/hang.js", app_ + "webroot/hang.js"},
               {"/torvan_data/photo.jpg", app_ + "panofiles/office.roa"},
               {"/torvan_data/cccccccccccccc_0_0_0.jpg", app_ + "panofiles/office.roa"}};
  std::vector<testsupport::HttpAnswer> missing;
  for (const auto& c : cases) {
    missing.push_back(testsupport::PendingGets(server_->port(), c.target, 1).Answers().front());
    ASSERT_EQ(missing.back().status, 404) << c.target << "\n" << missing.back().head;
  }
  for (const std::string& fifo : {app_ + "webroot/hang.js", app_ + "panofiles/office.roa"})
    ASSERT_TRUE(testsupport::MakeNonRegularFile(fifo, testsupport::NonRegularFile::kFifo)) << fifo;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const testsupport::FifoRequests run =
        testsupport::RequestAFifo(server_->port(), c.target, "/torvan_data/root.xml", c.fifo);
    EXPECT_TRUE(run.otherInTime) << c.target << ": " << run.otherSeconds << " s";
    EXPECT_EQ(run.other.status, 200) << c.target << "\n" << run.other.head;
    EXPECT_TRUE(run.answersInTime) << c.target << ": " << run.answersSeconds << " s";
    ASSERT_EQ(run.answers.size(), 60u);
    for (const testsupport::HttpAnswer& answer : run.answers) {
      EXPECT_EQ(answer.status, missing[i].status) << c.target << "\n" << answer.head;
      EXPECT_EQ(answer.body, missing[i].body) << c.target;
      if (answer.status != missing[i].status || answer.body != missing[i].body) break;
    }
  }
}

// Large files of every route that answers a file: a web folder file, the
// script and the start page (from the template), a tour member. Each is
// the file's bytes (the page: the template's with the placeholder filled).
class PanoServeLargeFiles : public PanoServe {
protected:
  static constexpr size_t kSize = 8u << 20;
  void SetUp() override {
    PanoServe::SetUp();
    ASSERT_TRUE(testsupport::WriteLargeText(app_ + "webroot/large.txt", kSize));
    ASSERT_TRUE(testsupport::WriteLargeText(app_ + "webroot/bundle.js", kSize));
    ASSERT_TRUE(testsupport::WriteLargeText(app_ + "webroot/template.html", kSize, "<div torvan_mode=\"\"></div>"));
    ASSERT_TRUE(testsupport::WriteTourTestFile(app_ + "panofiles/large.roa",
                                               {{0xFFE4, "large.cld", std::vector<uint8_t>(kSize, 'x')}}));
    // The first listing reads the folder, and with it the tour's members.
    ASSERT_EQ(Curl(server_->Url("/torvan_data/root.xml")).head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  }
  std::vector<testsupport::LargeReply> Replies() const {
    return {{"/large.txt", app_ + "webroot/large.txt"},
            {"/torvan_data/bundle.js", app_ + "webroot/bundle.js"},
            {"/torvan_data/local_.html", app_ + "webroot/template.html"},
            {"/torvan_data/large.cld", app_ + "panofiles/large.roa"}};
  }
};

TEST_F(PanoServeLargeFiles, ClientsThatTakeNothingCostTheServerItsBuffersOnly) {
  testsupport::ExpectHeldRepliesCostBuffersOnly(server_->port(), server_->pid(), Replies(),
                                                static_cast<long long>(kSize));
}

TEST_F(PanoServeLargeFiles, AFileCutShortOnceItsHeadIsOutEndsTheConnection) {
  testsupport::ExpectACutFileEndsTheConnection(server_->port(), Replies());
}

// Files the listing leaves out are named on standard error with the reason,
// once for each state of the file.
// SIGTERM and SIGINT end the service through its event loop: its last line
// is written and it exits with 0 at once.
TEST_F(PanoServe, SigtermEndsItThroughItsEventLoop) {
  for (int signal : {SIGTERM, SIGINT}) {
    if (!server_) {
      fs::remove(app_ + "stderr");  // the last one's lines are not this one's
      // A copy of its own: the last one's copy can still be busy ("text
      // file busy") for a moment after the program was waited for.
      fs::remove(app_ + "PanoServe");
      server_.reset(new PanoServeProcess(app_));
    }
    ASSERT_GT(server_->port(), 0) << ReadWholeFile(app_ + "stderr");
    EXPECT_EQ(Curl(server_->Url("/torvan_cmd/ping")).body, "OK");
    EXPECT_EQ(server_->Stop(5000, signal), 0) << signal;
    EXPECT_NE(ReadWholeFile(app_ + "stderr").find("Application has stopped"), std::string::npos)
        << signal << ReadWholeFile(app_ + "stderr");
    server_.reset();
  }
}

// n requests of path on one keep-alive connection, sent 50 at a time: how
// many were answered 200 with a body of bodyBytes before the deadline.
int KeepAliveAnswers(int port, const std::string& path, int n, size_t bodyBytes, std::chrono::seconds limit) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return 0;
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  std::string pending;
  int answered = 0, sent = 0;
  while (answered < n && std::chrono::steady_clock::now() < giveUp) {
    if (sent == answered) {
      std::string batch;
      for (int i = 0; i < 50 && sent < n; ++i, ++sent) batch += request;
      if (send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(batch.size())) break;
    }
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 100) <= 0) continue;
    char buffer[65536];
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    for (;;) {
      const size_t headEnd = pending.find("\r\n\r\n");
      if (headEnd == std::string::npos) break;
      const size_t lengthAt = pending.find("Content-Length: ");
      if (lengthAt == std::string::npos || lengthAt > headEnd) break;
      const size_t length = std::strtoul(pending.c_str() + lengthAt + 16, nullptr, 10);
      if (pending.size() < headEnd + 4 + length) break;
      if (pending.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && length == bodyBytes) ++answered;
      else n = -1;  // a wrong answer ends the count
      pending.erase(0, headEnd + 4 + length);
    }
  }
  close(fd);
  return answered;
}

// Its standard output a pipe that nobody reads: the request lines fill the
// pipe and then the writer's queue, and every tile is still answered.
TEST_F(PanoServe, TilesAreServedWhileNobodyReadsItsOutput) {
  const std::string quiet = ::testing::TempDir() + "panoserve_quiet/";
  fs::remove_all(quiet);
  fs::create_directories(quiet + "webroot");
  fs::copy(app_ + "panofiles", quiet + "panofiles", fs::copy_options::recursive);
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  std::unique_ptr<PanoServeProcess> server(new PanoServeProcess(quiet, output[1]));
  close(output[1]);
  ASSERT_GT(server->port(), 0) << ReadWholeFile(quiet + "stderr");
  const std::string path = "/torvan_data/bbbbbbbbbbbbbb_0_0_0.jpg";
  Curl(server->Url("/torvan_data/root.xml"));  // the catalogue is read by the first listing
  const Fetched tile = Curl(server->Url(path));
  ASSERT_EQ(tile.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << tile.head;
  const size_t tileBytes = tile.body.size();
  // 38 bytes a line: 64 KiB of pipe are full after some 1,700.
  const int kRequests = 4000;
  EXPECT_EQ(KeepAliveAnswers(server->port(), path, kRequests, tileBytes, std::chrono::seconds(20)), kRequests);
  EXPECT_EQ(server->Stop(5000), 0);
  close(output[0]);
}

TEST_F(PanoServe, ADamagedFileIsNamedWithWhyItIsLeftOut) {
  const auto broken = [](testsupport::PanoDefect defect) {
    testsupport::PanoTestOptions o;
    o.markerTiles = true;
    o.defect = defect;
    return testsupport::BuildPanoTestFile(o).bytes;
  };
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* why;
  } cases[] = {
      {"magic.pno", broken(testsupport::PanoDefect::kWrongMagic), "not a panorama file (bad header)"},
      {"tiny.pno", std::vector<uint8_t>(100, 7), "not a whole panorama file (cut short, or its length is out of range)"},
      {"cut.pno", broken(testsupport::PanoDefect::kTruncatedTiles),
       "not a whole panorama file (cut short, or its length is out of range)"},
      {"order.pno", broken(testsupport::PanoDefect::kIndexOutOfOrder),
       "a damaged panorama file (a chunk or record fails its check)"},
      {"notiles.pno", broken(testsupport::PanoDefect::kNoTileData),
       "a damaged panorama file (a required chunk is missing)"},
      {"notour.roa", std::vector<uint8_t>(2000, 1), "not a tour file (bad header)"},
  };
  for (const auto& c : cases) WriteBytes(app_ + "panofiles/" + c.name, c.bytes);
  EXPECT_EQ(Curl(server_->Url("/torvan_cmd/get_panoid_list")).body,
            "bbbbbbbbbbbbbb=top10.pno\ncccccccccccccc=office.roa\n");
  Curl(server_->Url("/torvan_cmd/get_panoid_list"));
  const std::string log = ReadWholeFile(app_ + "stderr");
  for (const auto& c : cases) {
    const std::string line = "PanoServe: leaving out " + app_ + "panofiles/" + c.name + ": " + c.why + "\n";
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << line << log;
    // Not again while the file stays as it was.
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << line << log;
  }
}

TEST_F(PanoServe, HeadlessChromiumDrawsTilesOfAPanoramaAndOfATour) {
  if (testsupport::ChromiumPath().empty()) GTEST_SKIP() << "no headless Chromium on this machine";
  const std::string result = testsupport::ChromiumPageResult(server_->Url("/"), app_);
  // Levels 0, 2, 4 of the standalone panorama (1 + 2 + 8 tiles) and 1, 3, 5
  // of the tour's (2 + 6 + 18), each tile in the colour of its place.
  EXPECT_NE(result.find(" panoramas=2 ok=37 wrong=0 failed=0 sel=none"), std::string::npos) << result;
}

TEST(PanoServeFolders, WithoutPanofilesTheProgramsFolderIsServed) {
  const std::string app = ::testing::TempDir() + "panoserve_bare/";
  fs::remove_all(app);
  fs::create_directories(app);
  testsupport::PanoTestOptions o;
  o.markerTiles = true;
  ASSERT_TRUE(testsupport::WritePanoTestFile(app + "beside.pno", o));
  PanoServeProcess server(app);
  ASSERT_GT(server.port(), 0);
  EXPECT_EQ(Curl(server.Url("/torvan_cmd/get_panoid_list")).body, "bcdefghijklmno=beside.pno\n");
  // No web root: every static request names the file it could not open.
  EXPECT_EQ(Curl(server.Url("/")).body, "CAN NOT open File: " + app + "webroot/index.html");
}

// Settings it cannot listen with: PanoServe ends with 1, before it starts its
// loop, and its lines name the true cause (a taken port, a port that is no
// port, a host that is no address), with no default said to be used.
TEST(PanoServeFolders, OnATakenPortItEndsWithOne) {
  const std::string app = ::testing::TempDir() + "panoserve_taken/";
  fs::remove_all(app);
  fs::create_directories(app + "panofiles");
  fs::copy_file(buildtree::kPanoServe, app + "PanoServe");
  const testsupport::TakenLoopbackPort taken;
  ASSERT_GT(taken.port(), 0);
  const std::string port = std::to_string(taken.port());
  const std::string settings = app + "severconfig.ini";
  const std::string unusable = "PanoServe: not serving: the \"listener\" group of " + settings +
                               " names no usable host and port";
  const struct {
    std::string listener;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
  } cases[] = {
      {"host=127.0.0.1\nport=" + port,
       {"HttpListener: cannot listen on 127.0.0.1 port " + port + ": bind: Address already in use\n"},
       {unusable}},
      {"host=127.0.0.1\nport=abc",
       {"HttpListener: setting \"port\" is \"abc\", which is not a port number from 0 to 65535: not listening\n",
        unusable + "\n"},
       {"default", "cannot listen"}},
      {"host=127.0.0.1\nport=70000",
       {"HttpListener: setting \"port\" is \"70000\", which is not a port number from 0 to 65535: not listening\n",
        unusable + "\n"},
       {"default"}},
      {"host=nowhere\nport=0",
       {"HttpListener: setting \"host\" is \"nowhere\", which is not an address: not listening\n", unusable + "\n"},
       {"default", "cannot listen"}},
  };
  for (const auto& c : cases) {
    WriteText(settings, "[listener]\n" + c.listener + "\n");
    // Bounded: a service that listened after all would be ended (and exit 124).
    const int code = testsupport::RunChild({"/usr/bin/timeout", "60", app + "PanoServe"}, {}, app + "stdout", app + "stderr");
    const std::string log = ReadWholeFile(app + "stderr");
    EXPECT_EQ(code, 1) << c.listener << "\n" << log;
    for (const std::string& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    for (const std::string& text : c.absent) EXPECT_EQ(log.find(text), std::string::npos) << text << "\n" << log;
    EXPECT_EQ(log.find("Application has started"), std::string::npos) << log;
  }
}

}  // namespace
