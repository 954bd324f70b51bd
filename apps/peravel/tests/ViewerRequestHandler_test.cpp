// The request handler of the viewer's core behind the HTTP listener: what
// may wait (a folder walk) is lent to a worker, so that the connection loop
// goes on answering tiles meanwhile.
#include "apps/shared/NativeRequestHandler.h"

#include <gtest/gtest.h>

#include <QSettings>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "apps/peravel/NativeServerCore.h"
#include "platform/httpkit/HttpListener.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/PanoTestWriter.h"

using peravel::NativeServerCore;

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// One connection loop: a request served on it holds every other connection.
// A listing is held in its walk until a tile of an open panorama has been
// answered on another connection (3 s at most): the tile comes while the
// listing is still held.
TEST(ViewerRequestHandler, ATileIsAnsweredWhileAListingIsHeldInItsWalk) {
  const std::string root = ::testing::TempDir() + "viewer_handler/";
  fs::remove_all(root);
  fs::create_directories(root + "web");
  fs::create_directories(root + "panos");
  testsupport::PanoTestOptions o;
  o.identifier = "kkkkkkkkkkkkkk";
  o.markerTiles = true;
  ASSERT_TRUE(testsupport::WritePanoTestFile(root + "panos/open.pno", o));
  const testsupport::PanoTestFile file = testsupport::BuildPanoTestFile(o);
  const std::string tile(file.Tile(0, 0, 0)->jpeg.begin(), file.Tile(0, 0, 0)->jpeg.end());

  NativeServerCore* core = NativeServerCore::CreateInstance(4, 0, 10, (root + "web").c_str(), (root + "panos").c_str(), "");
  ASSERT_NE(core, nullptr);
  struct EndCore {
    ~EndCore() { NativeServerCore::DestroyInstance(); }
  } endCore;
  QSettings settings(QString::fromStdString(root + "listener.ini"), QSettings::IniFormat);
  settings.beginGroup("listener");
  settings.setValue("host", "127.0.0.1");
  settings.setValue("port", 0);
  settings.setValue("connectionLoops", 1);
  NativeRequestHandler<NativeServerCore> handler;
  httpkit::HttpListener listener(&settings, &handler);
  ASSERT_TRUE(listener.isListening());
  const int port = listener.port();
  const std::string list = "/" + core->SubDir() + "/root.xml";
  const std::string tilePath = "/" + core->SubDir() + "/kkkkkkkkkkkkkk_0_0_0.jpg";
  ASSERT_NE(testsupport::HttpGet(port, list).body.find("kkkkkkkkkkkkkk"), std::string::npos);
  ASSERT_EQ(testsupport::HttpGet(port, tilePath).body, tile);  // its reader is open now

  std::atomic<bool> walkHeld{false}, tileAnswered{false}, listed{false};
  core->Catalogue().SetWalkReadHook([&] {
    walkHeld = true;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!tileAnswered && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(milliseconds(5));
  });
  testsupport::HttpAnswer listing;
  std::thread lister([&] {
    listing = testsupport::HttpGet(port, list);
    listed = true;
  });
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!walkHeld && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(milliseconds(5));
  const bool wasHeld = walkHeld;
  const auto asked = std::chrono::steady_clock::now();
  const testsupport::HttpAnswer answer = testsupport::HttpGet(port, tilePath);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  const bool listingStillHeld = !listed;
  tileAnswered = true;
  lister.join();
  core->Catalogue().SetWalkReadHook(nullptr);
  listener.close();

  EXPECT_TRUE(wasHeld) << "the listing never reached its walk";
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, tile);
  EXPECT_TRUE(listingStillHeld) << "the tile waited " << seconds << " s, until the listing's walk gave up";
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("kkkkkkkkkkkkkk"), std::string::npos);
}

}  // namespace
