// Entry point of the test programs that open windows: a QApplication on the
// display the test script provides (one Xvfb around the whole ctest run),
// and, as every test program, a private temporary folder per process.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// Network managers load Qt's network bearer plug-ins, whose threads (D-Bus,
// interface polling) now and then crash the sanitizer's leak check at the
// end of a test program. The test programs take Qt's plug-ins from folders
// that hold every plug-in kind but those (links into the real folders);
// requests to 127.0.0.1 need no bearer.
void HideBearerPlugins(QTemporaryDir& mirrors) {
  QStringList paths;
  for (const QString& path : QCoreApplication::libraryPaths()) {
    const QDir plugins(path);
    if (!plugins.exists("bearer") || !mirrors.isValid()) {
      paths << path;
      continue;
    }
    const QString mirror = mirrors.path() + "/" + QString::number(paths.size());
    QDir().mkpath(mirror);
    for (const QString& kind : plugins.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
      if (kind != "bearer") QFile::link(plugins.filePath(kind), mirror + "/" + kind);
    paths << mirror;
  }
  QCoreApplication::setLibraryPaths(paths);
}

}  // namespace

int main(int argc, char** argv) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "torvan-test-XXXXXX").string();
  const char* dir = mkdtemp(&tmpl[0]);
  if (dir) setenv("TEST_TMPDIR", dir, 1);
  // No desktop session: the platform's accessibility bridge would wait on a
  // session message bus that may never answer (seen hanging a window's
  // show()). An address that cannot be reached makes it give up at once, in
  // the programs the tests start too.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/torvan-test-bus", 1);
  // The software GL renderer draws on the calling thread: its pool of
  // rasteriser threads now and then crashes the sanitizer's leak check
  // while it stops every thread (about one run in ten of a GL view test
  // under load, none in 120 without the pool).
  setenv("LP_NUM_THREADS", "0", 0);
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
    QTemporaryDir pluginMirrors;
    HideBearerPlugins(pluginMirrors);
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
