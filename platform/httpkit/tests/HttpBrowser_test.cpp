// The listener serving the test site to real clients on 127.0.0.1: curl
// fetching the page and its 50 images over one keep-alive connection, and
// headless Chromium loading the page, whose script loads the 50 images.
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <string>
#include <vector>

#include "platform/httpkit/tests/ListenerHarness.h"

namespace httpkit::testing {
namespace {

// Even numbers are PNG and odd ones JPEG: 0 gives "/site/img/0.png", 1 gives "/site/img/1.jpg".
// The same path is fetched from the server and looked up in the site.
std::string ImagePath(int i) { return "/site/img/" + std::to_string(i) + (i % 2 ? ".jpg" : ".png"); }

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(HttpBrowser, CurlFetchesThePageAnd50ImagesOverOneConnection) {
  // Declared before the server, which is handed its address, so that it is destroyed after it.
  TestSite site;
  ServerThread server({}, &site);
  ASSERT_TRUE(server.listener().isListening());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string folder = ::testing::TempDir() + "/curl";
  std::filesystem::create_directories(folder);
  // All URLs go to a single curl process, since only within one process can it re-use the
  // connection. Each -o pairs with one URL, in order.
  std::vector<std::string> argv = {"/usr/bin/curl", "-v", "-s", "--http1.1", "--max-time", "60", "-o",
                                   folder + "/page.html", base + "/site/page.html"};
  for (int i = 0; i < TestSite::kImages; ++i) {
    argv.push_back("-o");
    argv.push_back(folder + "/" + std::to_string(i));
    argv.push_back(base + ImagePath(i));
  }
  const std::string log = folder + "/curl.log";
  ASSERT_EQ(testsupport::RunChildWithin(argv, "/dev/null", log, 90), 0) << ReadFile(log);
  EXPECT_EQ(ReadFile(folder + "/page.html"), site.File("/site/page.html"));
  for (int i = 0; i < TestSite::kImages; ++i)
    EXPECT_EQ(ReadFile(folder + "/" + std::to_string(i)), site.File(ImagePath(i))) << i;
  // One connection: curl says it re-used it for each image, and the
  // listener accepted one.
  const std::string verbose = ReadFile(log);
  // The first of the 51 transfers opens the connection, so 50 re-uses are expected. The count
  // relies on curl's own wording in its -v output.
  EXPECT_EQ(Count(verbose, "Re-using existing connection"), TestSite::kImages);
  EXPECT_EQ(server.listener().acceptedConnections(), 1u);
  EXPECT_EQ(site.Requests(), TestSite::kImages + 1);
}

TEST(HttpBrowser, HeadlessChromiumLoadsThePageAndAll50Images) {
  const std::string chromium = "/usr/bin/chromium";
  if (access(chromium.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << chromium << " on this machine";
  TestSite site;
  ServerThread server({}, &site);
  ASSERT_TRUE(server.listener().isListening());
  char profile[] = "/tmp/httpkit-chromium-XXXXXX";
  // mkdtemp writes the final name over the X's, hence a writable array. A fresh profile holds no
  // cached images, so each must come from the server.
  ASSERT_NE(mkdtemp(profile), nullptr);
  const std::string out = ::testing::TempDir() + "/dom.html";
  const std::string err = ::testing::TempDir() + "/chromium.log";
  const int code = testsupport::RunChildWithin(
      {chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
       "--disable-background-networking", "--disable-component-update", "--disable-sync",
       std::string("--user-data-dir=") + profile, "--dump-dom",
       "http://127.0.0.1:" + std::to_string(server.port()) + "/site/page.html"},
      out, err, 120);
  // Removed before the exit code is asserted, so a failed run leaves no profile behind; the
  // error_code overload keeps a failed removal from throwing.
  std::error_code ignored;
  std::filesystem::remove_all(profile, ignored);
  ASSERT_EQ(code, 0) << ReadFile(err);
  const std::string dom = ReadFile(out);
  const std::string open = "<p id=\"result\">";
  const size_t at = dom.find(open);
  ASSERT_NE(at, std::string::npos) << dom;
  // The text from the end of the opening tag to the next '<': with the 15-character tag at 100 and
  // '<' at 141, 26 characters from 115.
  EXPECT_EQ(dom.substr(at + open.size(), dom.find('<', at + open.size()) - at - open.size()),
            "loaded=50 wrong=0 failed=0");
  // The page and its 50 images came over a few kept connections, not one
  // per request.
  EXPECT_GE(site.Requests(), TestSite::kImages + 1);
  // A browser opens several connections in parallel, so the bound is loose, yet far below one for
  // each of 51 requests.
  EXPECT_LE(server.listener().acceptedConnections(), 8u);
  std::printf("chromium: %d requests over %llu connections\n", site.Requests(),
              static_cast<unsigned long long>(server.listener().acceptedConnections()));
}

}  // namespace
}  // namespace httpkit::testing
