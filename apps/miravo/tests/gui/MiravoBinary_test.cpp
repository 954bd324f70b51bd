// The Miravo program itself, copied with KestrioCore into a temporary
// application folder beside its settings file: it starts on the test
// display, creates its output folder and listens on the loopback port its
// settings name, with the camera build of the core behind it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/BuildTreePaths.h"
#include "tests/support/WebPageFetch.h"

namespace {

namespace fs = std::filesystem;

TEST(MiravoBinary, StartsFromItsApplicationFolder) {
  const std::string app = ::testing::TempDir() + "miravo_binary/";
  fs::remove_all(app);
  fs::create_directories(app + "Web");
  fs::copy_file(std::string(buildtree::kTestWebDir) + "/template.html", app + "Web/template.html");
  fs::copy_file(buildtree::kMiravo, app + "Miravo");
  fs::copy_file(buildtree::kKestrioCore, app + "KestrioCore");
  const int port = testsupport::FreeLoopbackPort();
  std::ofstream(app + "Miravo.ini") << "[listener]\nhost=127.0.0.1\nport=" << port
                                    << "\n[camera]\nhost=127.0.0.1\ncommandPort=1\nfilePort=1\n";
  testsupport::BackgroundProgram miravo({app + "Miravo"}, app + "stdout", app + "stderr");
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < giveUp && miravo.Running() &&
         testsupport::ReadWholeFile(app + "stderr").find("Application has started") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(miravo.Running()) << testsupport::ReadWholeFile(app + "stderr");
  EXPECT_TRUE(fs::is_directory(app + "Out"));
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
  // Behind the listener, the camera core: every path needs the SubDir.
  EXPECT_EQ(testsupport::Curl(base + "abc").body, "ERROR request SubDir");
  EXPECT_EQ(testsupport::Curl(base + "abcdef/root.xml").body.substr(0, 7), "INVALID");
}

}  // namespace
