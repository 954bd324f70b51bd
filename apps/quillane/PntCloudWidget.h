// The OpenGL view of a tour's merged point cloud: coloured points in a
// parallel projection that a left drag turns and tilts, a right drag pans
// and the wheel zooms. In box mode a left drag draws a box, and the delete
// button removes the points seen inside it from the cloud file, which the
// linking library then compresses again.
#pragma once

#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QRect>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <vector>

#include "apps/quillane/PointCloudData.h"

class QImage;
class UserDialogs;

class PntCloudWidget : public QOpenGLWidget, protected QOpenGLFunctions {
  Q_OBJECT

public:
  // The delete question goes through dialogs (the real message boxes when
  // null).
  explicit PntCloudWidget(QWidget* parent = nullptr, UserDialogs* dialogs = nullptr);
  ~PntCloudWidget() override;

  // The box-mode, box-mode-on and delete pictures (kept by the caller, red
  // and blue swapped: their bytes are R, G, B, A in memory). Called before
  // the widget is first shown.
  void SetImage(QImage* boxImage, QImage* boxOnImage, QImage* deleteImage);
  // Reads the uncompressed cloud file and shows it; a file that fails a
  // check leaves the view empty.
  void LoadPntCloudFile(const QString& path);
  // Removes the points inside the box from the file, compresses the file
  // again and reloads it (box mode only).
  void DeleteSeletedPoints();
  void Clear();

  bool loaded() const { return loaded_; }
  bool boxMode() const { return boxMode_; }
  QRect selRect() const { return selRect_; }
  int pointCount() const { return pointCount_; }
  int thinCount() const { return thinCount_; }
  QString filePath() const { return filePath_; }
  // What the next paint draws.
  CloudViewPose Pose() const;

protected:
  void initializeGL() override;
  void resizeGL(int w, int h) override;
  void paintGL() override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

private:
  friend struct PntCloudWidgetTestAccess;

  void UploadVertices();
  void DrawCloud(GLint position, GLint colour, GLint mvp, GLuint vbo, int count, double shift);
  void DrawSelectionBox();
  void ReleaseBuffers();
  void ReleaseGl();

  UserDialogs& dialogs_;
  QImage* toolImages_[3] = {nullptr, nullptr, nullptr};
  QRect boxButton_{QPoint(14, 14), QPoint(41, 41)};
  QRect deleteButton_{QPoint(56, 14), QPoint(83, 41)};
  QRect selRect_{QPoint(-1, -1), QPoint(-2, -2)};
  QString filePath_;
  double pixelScale_ = 100.0;
  int32_t pointCount_ = 0, thinCount_ = 0;
  int32_t viewWidth_ = 542, viewHeight_ = 463;
  bool rotating_ = false, panning_ = false, selecting_ = false;
  double pressX_ = 0.0, pressY_ = 0.0;
  double yaw_ = 0.0;
  double tilt_;
  double zoom_ = 1.0;
  double centerX_ = 0.0, centerY_ = 0.0;
  double pressYaw_ = 0.0, pressTilt_;
  double pressCenterX_ = 0.0, pressCenterY_ = 0.0;
  bool glReady_ = false;
  bool loaded_ = false;
  bool boxMode_ = false;
  // The last file read: its header and byte planes, kept for the next
  // deletion.
  PointCloudData cloud_;
  bool rawPoints_ = false;
  // Vertices read while no GL context existed yet, uploaded by initializeGL.
  std::vector<float> pendingAll_, pendingThin_;
  bool uploadPending_ = false;
  GLuint cloudProgram_ = 0, iconProgram_ = 0, boxProgram_ = 0;
  GLuint allVbo_ = 0, thinVbo_ = 0;
  GLuint boxTexture_ = 0, boxOnTexture_ = 0, deleteTexture_ = 0;
  QTimer repaintTimer_;
  QMetaObject::Connection contextGone_;
};
