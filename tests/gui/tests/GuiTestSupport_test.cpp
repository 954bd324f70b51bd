// The window-test harness itself: a real window on the test display, a GL
// widget drawn by the software renderer, and screenshots kept in the build
// tree.
#include <gtest/gtest.h>

#include <QImage>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QPalette>
#include <QWidget>

#include "tests/gui/GuiTestSupport.h"

namespace {

class ClearWidget : public QOpenGLWidget, protected QOpenGLFunctions {
protected:
  // The gl calls in paintGL() go through QOpenGLFunctions, which must be initialised first, with
  // this widget's context current.
  void initializeGL() override { initializeOpenGLFunctions(); }
  void paintGL() override {
    glClearColor(0.0f, 0.5f, 1.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
  }
};

TEST(GuiHarness, WindowScreenshotIsKeptWithTheWindowsColours) {
  QWidget window;
  QPalette palette;
  palette.setColor(QPalette::Window, QColor(200, 40, 10));
  window.setPalette(palette);
  window.setAutoFillBackground(true);
  window.resize(160, 120);
  window.show();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return window.isVisible(); }, 5000));
  const QString path = testsupport::SaveScreenshot(window, "gui_harness_window");
  ASSERT_FALSE(path.isEmpty());
  const QImage saved(path);
  // grab() returns device pixels, so this equality needs a device pixel ratio of 1.
  ASSERT_EQ(saved.size(), QSize(160, 120));
  // The centre pixel lies clear of the edges, and PNG is lossless, so the colour can be compared
  // exactly.
  EXPECT_EQ(saved.pixelColor(80, 60), QColor(200, 40, 10));
}

TEST(GuiHarness, GlWidgetDrawsThroughTheSoftwareRenderer) {
  ClearWidget gl;
  gl.resize(64, 48);
  gl.show();
  // isValid() holds once the widget has its GL context, which the frame read below depends on.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return gl.isValid(); }, 5000));
  const QImage frame = gl.grabFramebuffer();
  ASSERT_EQ(frame.size(), QSize(64, 48));
  const QColor c = frame.pixelColor(32, 24);
  EXPECT_EQ(c.red(), 0);
  // Green 0.5 scales to 127.5 of 255, so rounding may give 127 or 128; 0.0 and 1.0 land exactly on
  // 0 and 255.
  EXPECT_NEAR(c.green(), 128, 1);
  EXPECT_EQ(c.blue(), 255);
}

}  // namespace
