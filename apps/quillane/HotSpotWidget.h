// The OpenGL view of one panorama from inside: the equirectangular image on
// a sphere around the eye, with markers drawn over it. View mode 0 shows
// and edits the photo and text hot spots of a panorama, mode 1 the icon of
// a link in its first (side 0) or second (side 1) panorama, mode 2 the point
// pairs of a manual link. Dragging the panorama turns the view, the wheel
// zooms, dragging a marker writes its new direction into the record shown.
#pragma once

#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QTimer>

#include <array>
#include <vector>

#include "apps/quillane/HotSpotOwner.h"
#include "apps/quillane/SphereViewMath.h"
#include "apps/quillane/TourRecords.h"

class QImage;

class HotSpotWidget : public QOpenGLWidget, protected QOpenGLFunctions {
  Q_OBJECT

public:
  using MarkerImages = std::array<QImage*, kMarkerSlots>;

  explicit HotSpotWidget(QWidget* parent = nullptr);
  ~HotSpotWidget() override;

  // The owner, the panorama (RGB888) and the nine marker pictures (RGBA byte
  // order), all kept by the owner; the view mode and side. Called once
  // before the widget is first shown.
  void SetImage(HotSpotOwner* owner, QImage* panoImage, const MarkerImages& markers, int viewMode, int side);
  // The records shown; a null record empties the view.
  void SetPanoItem(TagPanoItem* item);
  void SetPanoLink(TagPanoLink* link);
  void SetLinkPairVector(std::vector<TagLinkPair>* pairs);
  void SetLinkPhotoIndex(int index);
  void SetLinkInfoIndex(int index);
  // The owner painted a new panorama into its image.
  void UpdateImage();
  void Clear();

  // Pixel <-> relative positions at the view's current size.
  void OrgFromRela(double& ox, double& oy, double rx, double ry) const;
  void RelaFromOrg(double& rx, double& ry, double ox, double oy) const;
  // Moves (yaw, polar) so that (lonT, polarT) is seen at relative (rx, ry)
  // at zoom z, starting from the mouse's last relative position.
  void CalcuAimSphPnt(double& yaw, double& polar, double& lon, double& seenPolar, double lonT, double polarT,
                      double rx, double ry, double z) const;

  // The view drawn by the last paint.
  SphereView ShownView() const;
  double shownYaw() const { return shownYaw_; }
  double shownPolar() const { return shownPolar_; }
  TagPanoLink* panoLink() const { return panoLink_; }
  int selPhoto() const { return selPhoto_; }
  int selInfo() const { return selInfo_; }

protected:
  void initializeGL() override;
  void resizeGL(int w, int h) override;
  void paintGL() override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

private:
  friend struct HotSpotWidgetTestAccess;

  bool RecordPresent() const;
  void ResetSelection();
  void UploadPanorama();
  std::vector<MarkerQuad> PlaceMarkers();
  void DragMarkerTo(const QPoint& pos);
  bool OverDraggableMarker(const QPoint& pos) const;
  void ReleaseGl();

  HotSpotOwner* owner_ = nullptr;
  QImage* panoImage_ = nullptr;
  MarkerImages markerImages_{};
  int viewMode_ = 0;
  int side_ = 0;
  TagPanoItem* panoItem_ = nullptr;
  TagPanoLink* panoLink_ = nullptr;
  std::vector<TagLinkPair>* linkPairs_ = nullptr;
  int selPhoto_ = -1, selInfo_ = -1;
  int viewWidth_ = 1056, viewHeight_ = 930;
  int markerSize_ = 28;
  bool rotating_ = false;
  double shownZoom_ = 1.0, shownYaw_ = 0.0, shownPolar_ = kHalfPi;
  double pressRelX_ = 0.0, pressRelY_ = 0.0;
  double grabLon_ = 0.0, grabPolar_ = 0.0;
  double viewYaw_ = 0.0, viewPolar_ = kHalfPi, viewZoom_ = 1.0;
  double maxZoom_ = 1.0;
  bool dragging_ = false;
  double pressMarkerX_ = 0.0, pressMarkerY_ = 0.0;
  double pressMouseX_ = 0.0, pressMouseY_ = 0.0;
  bool glReady_ = false;
  bool textureCurrent_ = false;
  GLuint program_ = 0;
  GLuint sphereVbo_ = 0, sphereIbo_ = 0;
  GLuint panoTexture_ = 0;
  int panoTextureWidth_ = 0, panoTextureHeight_ = 0;
  std::array<GLuint, kMarkerSlots> markerTextures_{};
  QTimer repaintTimer_;
  QMetaObject::Connection contextGone_;
};
