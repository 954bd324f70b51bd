/*
 * Writes widgets or images as PNG files into the folder the environment names; an empty string
 * handed back means that nothing was saved.
 */
#include "tests/gui/GuiTestSupport.h"

#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QWidget>

namespace testsupport {

QString ScreenshotDir() {
  const QString dir = qEnvironmentVariable("TEST_SCREENSHOT_DIR");
  if (dir.isEmpty()) return {};
  QDir().mkpath(dir);
  return dir;
}

QString SaveScreenshot(const QImage& image, const QString& name) {
  const QString dir = ScreenshotDir();
  // An empty folder must stop here, because QDir takes an empty path as the current directory.
  if (dir.isEmpty() || image.isNull()) return {};
  const QString path = QDir(dir).filePath(name + ".png");
  return image.save(path, "PNG") ? path : QString();
}

QString SaveScreenshot(QWidget& widget, const QString& name) {
  return SaveScreenshot(widget.grab().toImage(), name);
}

}  // namespace testsupport
