// The main road through Miravo: the camera program torvan on a simulated
// board with lens pictures, Miravo started from its application folder with
// its camera group naming torvan's two ports, and the web page's requests
// sent to Miravo's listener: connect, take a capture, list it, stitch it. The
// runner starts the real KestrioCore, which downloads the capture from
// torvan's file port and stitches it; its progress shows in the list, and
// the panorama is listed and its tile served.
#include <gtest/gtest.h>

#include <QApplication>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>

#include "apps/miravo/MiravoProgram.h"
#include "apps/miravo/NativeServerCore.h"
#include "apps/shared/PanoFileReader.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/support/BoardMaker.h"
#include "tests/support/BuildTreePaths.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/RunningTorvan.h"
#include "tests/support/WebPageFetch.h"

using miravo::NativeServerCore;

namespace {

namespace fs = std::filesystem;

// Miravo's listener runs on this thread's event loop: each request goes out
// from another thread while the loop turns.
testsupport::Fetched Ask(const std::string& url) {
  std::future<testsupport::Fetched> reply = std::async(std::launch::async, [url] { return testsupport::Curl(url); });
  testsupport::WaitUntil([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 120000);
  return reply.get();
}

// Turns the event loop, asking for name every 200 ms, until done says the
// body is what the test waits for or seconds have passed; the last body.
template <typename Done>
std::string AskUntil(const std::string& url, int seconds, Done done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string body;
  while (std::chrono::steady_clock::now() < giveUp) {
    body = Ask(url).body;
    if (done(body)) break;
    testsupport::WaitUntil([] { return false; }, 200);
  }
  return body;
}

TEST(MiravoMainRoad, CaptureTakenThroughMiravoIsDownloadedStitchedAndServed) {
  testsupport::TempFolder folder;
  const std::string board = folder.Sub("board", true);
  testsupport::BoardOptions options;
  options.settings = {{"clock_speed", "20"}, {"http_command_port", "0"}, {"http_file_port", "0"}};
  options.lensPictures = true;
  std::string error;
  ASSERT_TRUE(testsupport::MakeBoard(board, options, &error)) << error;
  testsupport::RunningTorvan camera(buildtree::kTorvan, board);
  ASSERT_TRUE(camera.Start()) << camera.Output();

  const std::string app = folder.Sub("app", true) + "/";
  fs::create_directories(app + "Web");
  fs::copy_file(std::string(buildtree::kTestWebDir) + "/template.html", app + "Web/template.html");
  std::ofstream(app + "Miravo.ini") << "[listener]\nport=0\nhost=127.0.0.1\n[camera]\nhost=127.0.0.1\ncommandPort="
                                    << camera.CommandPort() << "\nfilePort=" << camera.FilePort() << "\n";
  // The page's stored settings: no automatic stitch (the request below asks
  // for it) and the middle exposure alone, the road being about the programs.
  std::ofstream(app + "Settings.ini") << "autostitch:0\r\nstitchhdr:5\r\n";

  std::string session;
  {
    MiravoProgram miravo;
    ASSERT_TRUE(miravo.Start(*qApp, QString::fromStdString(app), QStringLiteral("en_US")));
    NativeServerCore* core = NativeServerCore::s_instance;
    ASSERT_NE(core, nullptr);
    // KestrioCore's test build: the panorama drawn at 8,192 x 4,096.
    core->FileLink().SetStitcherProgram(buildtree::kKestrioSmallPanorama);
    const std::string base = "http://127.0.0.1:" + std::to_string(miravo.Port()) + "/" + core->SubDir() + "/";

    EXPECT_NE(Ask(base + "load.ini").body.find("stitchhdr:5"), std::string::npos);
    ASSERT_EQ(Ask(base + "session.con").body, "OK");
    session = core->Session();
    EXPECT_FALSE(session.empty());
    ASSERT_EQ(Ask(base + "0_0_0_0_128_0_0_0_0_0_0_0_0_0.cap").body, "OK");

    // The capture is listed once saved (status line 0,0): the only one on the
    // board, named by the camera's clock.
    std::string name;
    const std::string list = AskUntil(base + "get_list_0_0.txt", 600, [&](const std::string& l) {
      const size_t at = l.find("\r\n");
      if (at == std::string::npos || l.rfind("0,0", 0) != 0 || l.size() < at + 2 + 19) return false;
      name = l.substr(at + 2, 19);
      return true;
    });
    ASSERT_EQ(name.size(), 19u) << list;
    EXPECT_NE(list.find(name + " N -1\r\n"), std::string::npos) << list;
    EXPECT_TRUE(fs::exists(board + "/mnt/udisk/DCIM/" + name + ".ori"));

    ASSERT_EQ(Ask(base + "0_1_" + name + ".sti").body, "OK");
    // The list carries the task's state: queued (0), then its progress, until
    // the task is done and the capture is no longer in the queue (-1).
    std::set<int> states;
    const std::string prefix = name + " N ";
    AskUntil(base + "get_list_0_0.txt", 1200, [&](const std::string& l) {
      const size_t at = l.find(prefix);
      if (at == std::string::npos) return false;
      const int state = std::atoi(l.c_str() + at + prefix.size());
      states.insert(state);
      return state == -1 && states.size() > 1;
    });
    ASSERT_TRUE(states.count(-1)) << "the stitch did not end";
    EXPECT_TRUE(std::any_of(states.begin(), states.end(), [](int s) { return s > 0 && s <= 10000; }))
        << "no progress in the list";

    // The panorama in the output folder, named after the capture.
    std::string pano;
    for (const auto& entry : fs::directory_iterator(app + "Out"))
      if (entry.path().extension() == ".pno") pano = entry.path().string();
    ASSERT_FALSE(pano.empty()) << "no panorama in " << app << "Out";
    PanoFileReader reader;
    ASSERT_EQ(reader.OpenPanoFile(pano.c_str()), 0) << pano;
    int32_t size = 0;
    std::unique_ptr<unsigned char[]> tile(reader.GetJpgDataBuf(&size, 0, 0, 0));
    ASSERT_TRUE(tile);

    // update.xml lists it under its identifier, whose top tile is served.
    const std::string xml = Ask(base + "update.xml").body;
    const std::string key = "<pano_group group_id=\"";
    const size_t at = xml.find(key);
    ASSERT_NE(at, std::string::npos) << xml;
    const std::string id = xml.substr(at + key.size(), xml.find('"', at + key.size()) - at - key.size());
    ASSERT_EQ(id.size(), 14u) << xml;
    const testsupport::Fetched top = Ask(base + id + "_0_0_0.jpg");
    EXPECT_EQ(top.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << top.head;
    EXPECT_EQ(top.body, std::string(reinterpret_cast<const char*>(tile.get()), static_cast<size_t>(size)));
  }
  NativeServerCore::DestroyInstance();
  EXPECT_EQ(camera.Stop(session), 0);
}

}  // namespace
