// The Peravel program itself, copied into a temporary application folder
// beside its settings file: it starts on the test display, listens on the
// loopback port its settings name and serves the folder of the file named
// on its command line behind its SubDir.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/BuildTreePaths.h"
#include "tests/support/PanoTestWriter.h"
#include "tests/support/WebPageFetch.h"

namespace {

namespace fs = std::filesystem;

TEST(PeravelBinary, StartsFromItsApplicationFolder) {
  const std::string app = ::testing::TempDir() + "peravel_binary/";
  fs::remove_all(app);
  fs::create_directories(app + "Web");
  fs::create_directories(app + "shown");
  fs::copy_file(buildtree::kPeravel, app + "Peravel");
  const int port = testsupport::FreeLoopbackPort();
  std::ofstream(app + "Peravel.ini") << "[listener]\nport=" << port << "\n";
  testsupport::PanoTestOptions o;
  o.markerTiles = true;
  ASSERT_TRUE(testsupport::WritePanoTestFile(app + "shown/a.pno", o));
  std::string argument = app + "shown/a.pno";
  for (char& c : argument)
    if (c == '/') c = '\\';
  testsupport::BackgroundProgram peravel({app + "Peravel", argument}, app + "stdout", app + "stderr");
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < giveUp && peravel.Running() &&
         testsupport::ReadWholeFile(app + "stderr").find("Application has started") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(peravel.Running()) << testsupport::ReadWholeFile(app + "stderr");
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  // Behind the listener, the viewer core in mode 4: every path needs the SubDir.
  EXPECT_EQ(testsupport::Curl(base + "abc").body, "ERROR request SubDir");
  EXPECT_EQ(testsupport::Curl(base + "abcdef/root.xml").body.substr(0, 7), "INVALID");
  // The settings file now names the loopback host.
  EXPECT_NE(testsupport::ReadWholeFile(app + "Peravel.ini").find("host=127.0.0.1"), std::string::npos);
}

}  // namespace
