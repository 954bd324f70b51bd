// A plain widget that shows one picture scaled down to fit, zooms in with
// the wheel up to the picture's own pixel size and pans the zoomed picture
// by dragging. The picture belongs to the caller.
#pragma once

#include <QWidget>

class QImage;

class PicWidget : public QWidget {
  Q_OBJECT

public:
  explicit PicWidget(QWidget* parent = nullptr);

  // Shows the picture: at the fit zoom, or at the current zoom as far as
  // the new picture allows when keepZoom is true.
  void SetImage(QImage* image, bool keepZoom);
  // Back to the empty (gray) view; Init does the same without a repaint.
  void Clear();
  void Init();
  // The centre's allowed range at the current zoom; clamps the centre.
  void CalcRangeCenterRatioXY();

  double zoom() const { return zoom_; }
  double minZoom() const { return minZoom_; }
  double centerX() const { return centerX_; }
  double centerY() const { return centerY_; }
  double centerMinX() const { return centerMinX_; }
  double centerMaxX() const { return centerMaxX_; }
  double centerMinY() const { return centerMinY_; }
  double centerMaxY() const { return centerMaxY_; }

protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

private:
  bool HasPicture() const;

  QImage* image_ = nullptr;
  double zoom_ = 0.5;
  double minZoom_ = 0.5;
  double maxZoom_ = 1.0;
  double centerX_ = 0.5, centerY_ = 0.5;
  double centerMinX_ = 0.5, centerMaxX_ = 0.5, centerMinY_ = 0.5, centerMaxY_ = 0.5;
  bool dragging_ = false;
  double pressX_ = 0.0, pressY_ = 0.0;
  double pressCenterX_ = 0.5, pressCenterY_ = 0.5;
};
