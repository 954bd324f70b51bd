// Entry point of every test program: each test process gets a temporary
// folder of its own (TEST_TMPDIR, which ::testing::TempDir() returns), so
// tests that run in parallel never share file names. The folder is removed
// when the tests end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "torvan-test-XXXXXX").string();
  const char* dir = mkdtemp(&tmpl[0]);
  if (dir) setenv("TEST_TMPDIR", dir, 1);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return result;
}
