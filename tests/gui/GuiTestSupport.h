// Helpers for the tests that drive real windows.
#pragma once

#include <QString>

class QWidget;
class QImage;

namespace testsupport {

// Folder of the build tree that keeps the screenshots the tests take
// (TEST_SCREENSHOT_DIR, set by the test runner); created on first use.
// Empty when the variable is not set.
QString ScreenshotDir();

// Saves a picture of the widget as NAME.png in ScreenshotDir() and returns
// the file's path (empty when it could not be written).
QString SaveScreenshot(QWidget& widget, const QString& name);
QString SaveScreenshot(const QImage& image, const QString& name);

// Runs the event loop until `done` holds or `timeoutMs` passes; returns done().
template <typename Pred>
bool WaitUntil(Pred done, int timeoutMs);

}  // namespace testsupport

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

template <typename Pred>
bool testsupport::WaitUntil(Pred done, int timeoutMs) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}
