// Entry point of the test programs that open windows: a QApplication on the
// display the test script provides (one Xvfb around the whole ctest run),
// and, as every test program, a private temporary folder per process.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

int main(int argc, char** argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "torvan-test-XXXXXX").string();
  const char* dir = mkdtemp(&tmpl[0]);
  if (dir) setenv("TEST_TMPDIR", dir, 1);
  // Web views and GL widgets in one process share their contexts.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= std::string(argv[i]) == "--gtest_list_tests";
  ::testing::InitGoogleTest(&argc, argv);
  int result = 0;
  if (listing) {
    // The build lists the tests without a display.
    result = RUN_ALL_TESTS();
  } else {
    QApplication app(argc, argv);
    result = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
    // The leak check runs while the application and its plug-ins are still
    // loaded: after they are unloaded their allocations have no names to
    // tell them from ours.
    __lsan_do_leak_check();
#endif
  }
  if (dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return result;
}
