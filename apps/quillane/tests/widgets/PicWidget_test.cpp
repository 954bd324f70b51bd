// The picture view: fit zoom, the wheel, panning limits and what it paints.
#define QTEST_QPA_MOUSE_HANDLING  // mouse moves as events, with the pressed button
#include "apps/quillane/PicWidget.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QTest>
#include <QWheelEvent>

#include "tests/gui/GuiTestSupport.h"

namespace {

// Sends wheel notches straight to the widget; 120 is one notch in Qt's units. sendEvent returns
// once the event is handled, so the view's state can be checked at once.
void Wheel(QWidget& target, int delta, int times = 1) {
  for (int i = 0; i < times; ++i) {
    QWheelEvent event(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&target, &event);
  }
}

// A picture whose six left columns are red, six right columns blue, the
// rest green.
QImage Picture(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  image.fill(Qt::green);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < 6; ++x) {
      image.setPixelColor(x, y, Qt::red);
      // Mirrored from the right: x = 0 paints column w - 1, x = 5 column w - 6.
      image.setPixelColor(w - 1 - x, y, Qt::blue);
    }
  return image;
}

class PicViewTest : public ::testing::Test {
protected:
  void SetUp() override {
    view.resize(500, 500);
    view.show();
    // A failed ASSERT in SetUp keeps the test body from running, so the pixel checks can rely on a
    // view that is shown.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return view.isVisible(); }, 5000));
  }
  PicWidget view;
};

TEST_F(PicViewTest, WidePictureFitsItsWidthAndPansAtFullSize) {
  QImage picture = Picture(1000, 500);
  view.SetImage(&picture, false);
  // 500 / 1000 fits the width. The picture is then 250 pixels high and lies between y = 125 and
  // 375, so y = 100 is background.
  EXPECT_DOUBLE_EQ(view.zoom(), 0.5);
  EXPECT_DOUBLE_EQ(view.centerMinX(), 0.5);
  QImage shot = view.grab().toImage();
  EXPECT_EQ(shot.pixelColor(1, 250), QColor(Qt::red));    // the whole width is visible
  EXPECT_EQ(shot.pixelColor(498, 250), QColor(Qt::blue));
  EXPECT_EQ(shot.pixelColor(250, 100), QColor(Qt::white));  // above the picture
  Wheel(view, 120, 10);
  EXPECT_DOUBLE_EQ(view.zoom(), 1.0);
  // At full size the view shows 500 of 1000 columns, so the centre stays at least a quarter of the
  // width from either side. The 500 rows fit exactly, which leaves no vertical range.
  EXPECT_DOUBLE_EQ(view.centerMinX(), 0.25);
  EXPECT_DOUBLE_EQ(view.centerMaxX(), 0.75);
  EXPECT_DOUBLE_EQ(view.centerMinY(), 0.5);
  EXPECT_DOUBLE_EQ(view.centerMaxY(), 0.5);

  // Dragged far to the left: stops with the picture's right edge at the
  // widget's right edge.
  QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, QPoint(400, 250));
  QTest::mouseMove(&view, QPoint(200, 250));
  // 200 pixels to the left on 1000 columns move the centre by 0.2, from 0.5.
  EXPECT_DOUBLE_EQ(view.centerX(), 0.7);
  QTest::mouseMove(&view, QPoint(10, 200));
  QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, QPoint(10, 200));
  // 190 more pixels would give 0.89; the limit holds it at 0.75.
  EXPECT_DOUBLE_EQ(view.centerX(), 0.75);
  EXPECT_DOUBLE_EQ(view.centerY(), 0.5);
  shot = view.grab().toImage();
  testsupport::SaveScreenshot(shot, "pic_view_right_edge");
  // Columns 500 to 999 are visible and blue starts at column 994, hence at x = 494.
  EXPECT_EQ(shot.pixelColor(494, 250), QColor(Qt::blue));
  EXPECT_EQ(shot.pixelColor(493, 250), QColor(Qt::green));
  // Moves without the button change nothing.
  QTest::mouseMove(&view, QPoint(450, 200));
  EXPECT_DOUBLE_EQ(view.centerX(), 0.75);

  Wheel(view, -120, 20);
  EXPECT_DOUBLE_EQ(view.zoom(), 0.5);
  // At fit zoom the range shrinks to 0.5 again, which pulls the centre back from 0.75.
  EXPECT_DOUBLE_EQ(view.centerX(), 0.5);
}

TEST_F(PicViewTest, SmallPictureShowsAtItsOwnSizeCentred) {
  QImage picture = Picture(200, 100);
  view.SetImage(&picture, false);
  EXPECT_DOUBLE_EQ(view.zoom(), 1.0);
  Wheel(view, 120, 3);
  Wheel(view, -120, 3);
  EXPECT_DOUBLE_EQ(view.zoom(), 1.0);
  const QImage shot = view.grab().toImage();
  // Centred, the 200 x 100 picture covers x 150 to 349 and y 200 to 299; the checks sit on and
  // around these edges.
  EXPECT_EQ(shot.pixelColor(150, 250), QColor(Qt::red));
  EXPECT_EQ(shot.pixelColor(149, 250), QColor(Qt::white));
  EXPECT_EQ(shot.pixelColor(349, 250), QColor(Qt::blue));
  EXPECT_EQ(shot.pixelColor(250, 250), QColor(Qt::green));
  EXPECT_EQ(shot.pixelColor(100, 250), QColor(Qt::white));
  EXPECT_EQ(shot.pixelColor(250, 150), QColor(Qt::white));
}

TEST_F(PicViewTest, KeptZoomCarriesOverAsFarAsTheNewPictureAllows) {
  QImage tall = Picture(500, 2000);
  view.SetImage(&tall, false);
  EXPECT_DOUBLE_EQ(view.zoom(), 0.25);
  Wheel(view, 120, 5);
  const double zoom = view.zoom();
  QImage wide = Picture(1000, 500);
  view.SetImage(&wide, true);
  // 500 / 1000 is the new picture's smallest zoom; a kept zoom below it is raised to it.
  EXPECT_DOUBLE_EQ(view.zoom(), std::max(zoom, 0.5));
  view.SetImage(&wide, false);
  EXPECT_DOUBLE_EQ(view.zoom(), 0.5);
}

TEST_F(PicViewTest, EmptyViewIsGrayAndIgnoresTheMouse) {
  QImage picture = Picture(1000, 500);
  view.SetImage(&picture, false);
  Wheel(view, 120, 10);
  view.Clear();
  EXPECT_DOUBLE_EQ(view.zoom(), 0.5);
  EXPECT_DOUBLE_EQ(view.centerMinX(), 0.5);
  Wheel(view, 120);
  EXPECT_DOUBLE_EQ(view.zoom(), 0.5);
  QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, QPoint(400, 250));
  QTest::mouseMove(&view, QPoint(100, 250));
  QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, QPoint(100, 250));
  EXPECT_DOUBLE_EQ(view.centerX(), 0.5);
  EXPECT_EQ(view.grab().toImage().pixelColor(250, 250), QColor(Qt::gray));
  // A null QImage behind a valid pointer counts as no picture, the same as after Clear.
  QImage empty;
  view.SetImage(&empty, false);
  EXPECT_EQ(view.grab().toImage().pixelColor(250, 250), QColor(Qt::gray));
}

}  // namespace
