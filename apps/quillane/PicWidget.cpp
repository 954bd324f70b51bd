/*
 * Shows a borrowed picture through a zoom factor and a centre given as fractions of the picture's
 * size. SetImage works out the fit zoom, and the wheel and drag handlers then change zoom and
 * centre. A change of zoom has to be followed by CalcRangeCenterRatioXY, since the allowed centre
 * range depends on it; painting turns the two values into a source rectangle.
 */
#include "apps/quillane/PicWidget.h"

#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>

#include "apps/quillane/WheelZoom.h"

namespace {

// The allowed range of one centre fraction: the middle when the scaled
// picture fits the widget, else so far that the picture's edge meets the
// widget's edge.
void CenterRange(int widgetSize, int pictureSize, double zoom, double& lo, double& hi) {
  if (widgetSize >= pictureSize * zoom) {
    lo = hi = 0.5;
    return;
  }
  // Half the widget as a fraction of the scaled picture: a 400 pixel widget on a 1000 pixel
  // picture at zoom 0.8 gives 200 / 800, so the centre may run from 0.25 to 0.75.
  lo = (widgetSize / 2.0) / (pictureSize * zoom);
  hi = 1.0 - lo;
}

double ClampCenter(double center, double lo, double hi) { return center < lo ? lo : std::min(hi, center); }

}  // namespace

PicWidget::PicWidget(QWidget* parent) : QWidget(parent) {}

bool PicWidget::HasPicture() const { return image_ && !image_->isNull(); }

void PicWidget::SetImage(QImage* image, bool keepZoom) {
  image_ = image;
  if (!HasPicture()) {
    update();
    return;
  }
  // A widget not laid out yet counts as one pixel, so that the zoom stays
  // positive.
  const double w = image->width(), h = image->height();
  const double W = std::max(1, width()), H = std::max(1, height());
  // The smaller of the two ratios, chosen without dividing: a 2000 x 1000 picture in a 500 x 500
  // widget compares 500000 with 1000000 and takes the width ratio, 0.25.
  const double fit = h * W >= w * H ? H / h : W / w;
  // A picture smaller than the widget is not enlarged; both zoom limits are then 1.
  minZoom_ = std::min(maxZoom_, fit);
  const double use = keepZoom ? zoom_ : minZoom_;
  zoom_ = std::min(std::max(use, minZoom_), maxZoom_);
  CalcRangeCenterRatioXY();
  update();
}

void PicWidget::Init() {
  // Only the pointer is dropped, because the picture belongs to the caller.
  image_ = nullptr;
  zoom_ = minZoom_ = 0.5;
  centerX_ = centerY_ = 0.5;
  centerMinX_ = centerMaxX_ = centerMinY_ = centerMaxY_ = 0.5;
  dragging_ = false;
  pressX_ = pressY_ = 0.0;
  pressCenterX_ = pressCenterY_ = 0.5;
}

void PicWidget::Clear() {
  Init();
  update();
}

void PicWidget::CalcRangeCenterRatioXY() {
  if (!HasPicture()) return;
  CenterRange(width(), image_->width(), zoom_, centerMinX_, centerMaxX_);
  CenterRange(height(), image_->height(), zoom_, centerMinY_, centerMaxY_);
  centerX_ = ClampCenter(centerX_, centerMinX_, centerMaxX_);
  centerY_ = ClampCenter(centerY_, centerMinY_, centerMaxY_);
}

void PicWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const int W = width(), H = height();
  if (!HasPicture()) {
    painter.fillRect(rect(), Qt::gray);
    return;
  }
  painter.fillRect(rect(), Qt::white);
  painter.drawRect(0, 0, W - 1, H - 1);
  const int w = image_->width(), h = image_->height();
  // The part of the picture under the widget, in picture pixels. It may reach past the picture's
  // edges when the scaled picture is smaller than the widget; the white fill stays visible there.
  const QRect source(static_cast<int>(centerX_ * w - W / (2 * zoom_)), static_cast<int>(centerY_ * h - H / (2 * zoom_)),
                     static_cast<int>(W / zoom_), static_cast<int>(H / zoom_));
  painter.drawImage(QRect(0, 0, W, H), *image_, source);
}

void PicWidget::mousePressEvent(QMouseEvent* event) {
  if (!(event->buttons() & Qt::LeftButton)) return;
  pressCenterX_ = centerX_;
  pressCenterY_ = centerY_;
  pressX_ = event->pos().x();
  pressY_ = event->pos().y();
  dragging_ = true;
}

void PicWidget::mouseReleaseEvent(QMouseEvent*) { dragging_ = false; }

void PicWidget::mouseMoveEvent(QMouseEvent* event) {
  if (!dragging_ || !HasPicture()) return;
  // Measured from the press, not from the last move, so the clamping adds up no error. Dragging 80
  // pixels right on a 1000 pixel picture at zoom 0.8 lowers the fraction by 0.1.
  centerX_ = ClampCenter(pressCenterX_ - (event->pos().x() - pressX_) / (image_->width() * zoom_), centerMinX_,
                         centerMaxX_);
  centerY_ = ClampCenter(pressCenterY_ - (event->pos().y() - pressY_) / (image_->height() * zoom_), centerMinY_,
                         centerMaxY_);
  update();
}

void PicWidget::wheelEvent(QWheelEvent* event) {
  if (!HasPicture()) return;
  zoom_ = WheelZoom(zoom_, event->angleDelta().y(), minZoom_, maxZoom_);
  CalcRangeCenterRatioXY();
  update();
}
