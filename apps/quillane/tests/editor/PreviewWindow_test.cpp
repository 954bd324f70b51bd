// Preview as the user sees it: the editor saves the preview tour and starts
// the real viewer Peravel on it, from the editor's program folder (Peravel
// with its settings file as shipped and the test web page beside it). The viewer's window, grabbed from the test display, shows the tiles
// of the tour's first panorama.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>

#include <signal.h>

#include <vector>

#include "apps/quillane/tests/editor/EditorHarness.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/support/BuildTreePaths.h"
#include "tests/support/PanoTestWriter.h"

namespace {

using namespace editortest;

// The processes running that program file (the viewer this test started
// from its own folder).
std::vector<qint64> ProcessesOf(const QString& program) {
  std::vector<qint64> found;
  const QString wanted = QFileInfo(program).canonicalFilePath();
  for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    bool number = false;
    const qint64 pid = entry.toLongLong(&number);
    if (number && QFileInfo("/proc/" + entry + "/exe").symLinkTarget() == wanted) found.push_back(pid);
  }
  return found;
}

// Pixels of the grabbed screen within 12 of the colour in each channel.
int PixelsOfColour(const QImage& screen, const uint8_t rgb[3]) {
  int count = 0;
  const QImage image = screen.convertToFormat(QImage::Format_RGB888);
  for (int y = 0; y < image.height(); ++y) {
    const uchar* line = image.constScanLine(y);
    for (int x = 0; x < image.width(); ++x, line += 3)
      count += std::abs(line[0] - rgb[0]) <= 12 && std::abs(line[1] - rgb[1]) <= 12 && std::abs(line[2] - rgb[2]) <= 12;
  }
  return count;
}

TEST(PreviewWindow, TheViewerTheEditorStartsShowsTheTour) {
  Editor e;
  // The viewer in the editor's program folder, as shipped beside it.
  const QString viewer = e.appDir + "Peravel";
  ASSERT_TRUE(QFile::copy(buildtree::kPeravel, viewer));
  // The editor starts the viewer detached: it is ended here however the
  // test ends, short of a signal.
  struct EndViewers {
    const QString& program;
    ~EndViewers() {
      for (const qint64 pid : ProcessesOf(program)) kill(static_cast<pid_t>(pid), SIGKILL);
    }
  } endViewers{viewer};
  QDir().mkpath(e.appDir + "Web");
  for (const char* file : {"template.html", "bundle.js"})
    ASSERT_TRUE(QFile::copy(QString(buildtree::kTestWebDir) + "/" + file, e.appDir + "Web/" + file));
  // Its settings file as shipped: without the port it names, the page
  // address would carry port 0 and the viewer's renderer would be ended
  // ("bad IPC message") before it drew anything.
  const QString shipped = QDir(buildtree::kTestWebDir).filePath("../../apps/peravel/Peravel.ini");
  ASSERT_TRUE(QFile::copy(shipped, e.appDir + "Peravel.ini"));
  QFile::setPermissions(e.appDir + "Peravel.ini", QFile::ReadOwner | QFile::WriteOwner);
  // One panorama of tiles in the writer's colours (level, row, column).
  e.Add({e.Pano("site/hall.pno", "bcdefghijklmno", false, Tiles::kPerTile)});
  ASSERT_EQ(e.doc().panoItems().size(), 1u);

  e.window->Preview();
  EXPECT_EQ(e.messages(), 0);
  ASSERT_TRUE(QFile::exists(e.workDir + "Preview/tmp.roa"));
  // The page draws the tiles of levels 0, 2 and 4 of each panorama, the
  // last one (level 4, row 1, column 3) staying in its canvas.
  uint8_t last[3];
  testsupport::PanoTileColour(4, 1, 3, last);
  QImage screen;
  const bool drawn = testsupport::WaitUntil(
      [&] {
        screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        return PixelsOfColour(screen, last) > 200 * 200;
      },
      90000);
  testsupport::SaveScreenshot(screen, QStringLiteral("quillane_preview"));
  EXPECT_EQ(ProcessesOf(viewer).size(), 1u);
  EXPECT_TRUE(drawn) << "the viewer's window never showed the panorama's tiles";
}

}  // namespace
