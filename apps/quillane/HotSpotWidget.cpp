/*
 * Draws a panorama on the inside of a sphere with markers on top, and turns mouse input into view
 * changes or new marker directions. Two copies of the view exist: the handlers change viewYaw_,
 * viewPolar_ and viewZoom_, and each paint copies them into the shown values, which hit tests and
 * drags then calculate with. A timer does the repainting, so the handlers merely change state. The
 * image, marker pictures and records are borrowed pointers, and dragging writes straight into the
 * records. SetImage has to come before the first paint, because initializeGL picks its textures by
 * view mode and takes the panorama's size.
 */
#include "apps/quillane/HotSpotWidget.h"

#include <QImage>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QSurfaceFormat>
#include <QWheelEvent>

#include <glm/gtc/type_ptr.hpp>

#include <algorithm>

#include "apps/quillane/GlContextWatch.h"
#include "apps/quillane/GlShaders.h"
#include "apps/quillane/GlTexturedQuad.h"
#include "apps/quillane/WheelZoom.h"

namespace {

constexpr double kPi = 3.141592653589793;
// About 60 paints a second, which is how changes made by the setters and mouse handlers reach the
// screen.
constexpr int kRepaintMs = 16;
// resizeGL ignores widget sizes below these.
constexpr int kMinViewWidth = 321, kMinViewHeight = 241;
constexpr int kPairMarkerSize = 42;

const char kVertexShader[] =
    "attribute vec3 a_position;\n"
    "attribute vec2 a_texCoord;\n"
    "uniform mat4 u_mvpMatrix;\n"
    "varying vec2 v_texCoord;\n"
    "void main() {\n"
    "    gl_Position = u_mvpMatrix * vec4(a_position, 1);\n"
    "    v_texCoord = a_texCoord;\n"
    "}\n";
const char kFragmentShader[] =
    "uniform sampler2D u_sampler;\n"
    "varying vec2 v_texCoord;\n"
    "void main() {\n"
    "  gl_FragColor = texture2D(u_sampler, v_texCoord);\n"
    "}\n";

// The marker slots each view mode draws.
std::pair<int, int> ModeSlots(int viewMode) {
  // Each pair is an inclusive range; {0, -1} is empty, so the loop in initializeGL runs zero times
  // for an unknown mode.
  switch (viewMode) {
    case 0: return {kSlotPhoto, kSlotInfoSelected};
    case 1: return {kSlotLinkIcon, kSlotLinkIcon};
    case 2: return {kSlotCross, kSlotDigitsCurrent};
    default: return {0, -1};
  }
}

}  // namespace

HotSpotWidget::HotSpotWidget(QWidget* parent) : QOpenGLWidget(parent) {
  QSurfaceFormat format;
  format.setRenderableType(QSurfaceFormat::OpenGL);
  // Below 3.2 a profile means nothing: this is a compatibility context.
  format.setProfile(QSurfaceFormat::CoreProfile);
  format.setVersion(2, 1);
  setFormat(format);
  setMouseTracking(true);  // Qt::WA_MouseTracking: moves arrive without a button
  repaintTimer_.setInterval(kRepaintMs);
  connect(&repaintTimer_, &QTimer::timeout, this, [this] { update(); });
}

HotSpotWidget::~HotSpotWidget() {
  repaintTimer_.stop();
  // The base class destroys the context after this part of the object.
  disconnect(contextGone_);
  if (glReady_) {
    // Qt makes the context current for paintGL but not for a destructor, and deleting GL objects
    // needs it.
    makeCurrent();
    ReleaseGl();
    doneCurrent();
  }
}

void HotSpotWidget::SetImage(HotSpotOwner* owner, QImage* panoImage, const MarkerImages& markers, int viewMode,
                             int side) {
  owner_ = owner;
  panoImage_ = panoImage;
  markerImages_ = markers;
  viewMode_ = viewMode;
  side_ = side;
  if (viewMode == 2) markerSize_ = kPairMarkerSize;
  // The zoom limit depends on the panorama's width and the view's width, so resizeGL works it out
  // again; a null image counts as width 0.
  maxZoom_ = MaxZoomFor(panoImage ? panoImage->width() : 0, viewWidth_);
}

void HotSpotWidget::ResetSelection() {
  panoItem_ = nullptr;
  panoLink_ = nullptr;
  selPhoto_ = selInfo_ = -1;
  // Ends a press in progress too, so that a later mouse move cannot drag a marker of a record that
  // is no longer shown. The pair vector is left in place.
  rotating_ = dragging_ = false;
}

void HotSpotWidget::SetPanoItem(TagPanoItem* item) {
  // A new item leaves the selection indices as they were; DragMarkerTo checks them against the
  // item's lists before writing.
  if (item)
    panoItem_ = item;
  else
    ResetSelection();
  textureCurrent_ = false;
}

// The yaw is minus rot_0 on side 0 and half a turn further on side 1: a rot_1 of 0 gives -pi.
void HotSpotWidget::SetPanoLink(TagPanoLink* link) {
  if (!link) {
    ResetSelection();
    textureCurrent_ = false;
    return;
  }
  panoLink_ = link;
  textureCurrent_ = false;
  // Look at the link icon's longitude, on the horizon, zoomed out.
  viewYaw_ = shownYaw_ = side_ == 0 ? -link->rot_0 : -kPi - link->rot_1;
  // The shown values are set along with the others, so a mouse event that arrives before the next
  // paint already works with the new view.
  viewPolar_ = shownPolar_ = kHalfPi;
  viewZoom_ = shownZoom_ = 0.5;
}

void HotSpotWidget::SetLinkPairVector(std::vector<TagLinkPair>* pairs) { linkPairs_ = pairs; }

// Photo and text selections exclude each other: setting one clears the other, and DragMarkerTo
// relies on this because it tries the photo first.
void HotSpotWidget::SetLinkPhotoIndex(int index) {
  selPhoto_ = index;
  selInfo_ = -1;
}

void HotSpotWidget::SetLinkInfoIndex(int index) {
  selInfo_ = index;
  selPhoto_ = -1;
}

// Marks the texture as stale; the upload itself waits for paintGL, where the context is current
// and the texture bound.
void HotSpotWidget::UpdateImage() { textureCurrent_ = false; }

void HotSpotWidget::Clear() {
  ResetSelection();
  textureCurrent_ = false;
}

void HotSpotWidget::OrgFromRela(double& ox, double& oy, double rx, double ry) const {
  ::OrgFromRela(ox, oy, rx, ry, viewWidth_, viewHeight_);
}

void HotSpotWidget::RelaFromOrg(double& rx, double& ry, double ox, double oy) const {
  ::RelaFromOrg(rx, ry, ox, oy, viewWidth_, viewHeight_);
}

void HotSpotWidget::CalcuAimSphPnt(double& yaw, double& polar, double& lon, double& seenPolar, double lonT,
                                   double polarT, double rx, double ry, double z) const {
  ::CalcuAimSphPnt(yaw, polar, lon, seenPolar, lonT, polarT, rx, ry, z, pressRelX_, pressRelY_);
}

SphereView HotSpotWidget::ShownView() const {
  SphereView view;
  view.width = viewWidth_;
  view.height = viewHeight_;
  view.zoom = shownZoom_;
  view.yaw = shownYaw_;
  view.polar = shownPolar_;
  return view;
}

// Paint, press, move and wheel check this first, because the code behind them dereferences the
// mode's record without a further test.
bool HotSpotWidget::RecordPresent() const {
  switch (viewMode_) {
    case 0: return panoItem_ != nullptr;
    case 1: return panoLink_ != nullptr;
    case 2: return linkPairs_ != nullptr;
    default: return false;
  }
}

void HotSpotWidget::initializeGL() {
  // Resolves the GL functions for the current context and so must precede every gl call below.
  initializeOpenGLFunctions();
  glViewport(0, 0, viewWidth_, viewHeight_);
  glClearColor(0.627f, 0.627f, 0.643f, 1.0f);
  glDepthFunc(GL_LESS);
  glEnable(GL_BLEND);
  program_ = LoadShaders(kVertexShader, kFragmentShader);

  // Each vertex is five floats, three for position and two for the texture, the layout paintGL
  // describes to the shader.
  const SphereMesh mesh = BuildSphereMesh();
  glGenBuffers(1, &sphereVbo_);
  glBindBuffer(GL_ARRAY_BUFFER, sphereVbo_);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(mesh.vertices.size() * sizeof(float)), mesh.vertices.data(),
               GL_STATIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glGenBuffers(1, &sphereIbo_);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, sphereIbo_);
  // Indices are 16 bits wide to match GL_UNSIGNED_SHORT in paintGL, which limits the mesh to 65536
  // vertices.
  glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(mesh.indices.size() * sizeof(uint16_t)),
               mesh.indices.data(), GL_STATIC_DRAW);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);

  glGenTextures(1, &panoTexture_);
  glBindTexture(GL_TEXTURE_2D, panoTexture_);
  // A size of 0 x 0 makes the first upload allocate storage. When an image is present, its storage
  // is reserved here without pixels and UploadPanorama fills it in.
  panoTextureWidth_ = panoTextureHeight_ = 0;
  if (panoImage_ && !panoImage_->isNull()) {
    panoTextureWidth_ = panoImage_->width();
    panoTextureHeight_ = panoImage_->height();
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, panoTextureWidth_, panoTextureHeight_, 0, GL_RGB, GL_UNSIGNED_BYTE,
                 nullptr);
  }
  // The default minifying filter expects mipmaps; as none are made, the texture would be
  // incomplete without this setting.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // Clamping keeps the linear filter from mixing in texels of the opposite edge.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  textureCurrent_ = false;

  // Slots outside the mode's range keep texture 0, which paintGL skips.
  const auto used = ModeSlots(viewMode_);
  for (int slot = used.first; slot <= used.second; ++slot)
    markerTextures_[slot] = MakeRgbaTexture(*this, markerImages_[slot]);

  glClear(GL_COLOR_BUFFER_BIT);
  // A new context (the widget moved to another window) comes back here.
  WatchContextLoss(*this, contextGone_, [this] { ReleaseGl(); });
  repaintTimer_.start();
  glReady_ = true;
}

// Called by the destructor and on context loss, with the context current. The glReady_ test makes
// a second call harmless, and the zeroed names and stale mark let initializeGL start afresh in a
// new context. The timer keeps running meanwhile, but paintGL draws nothing while glReady_ is
// false.
void HotSpotWidget::ReleaseGl() {
  if (!glReady_) return;
  glDeleteProgram(program_);
  glDeleteBuffers(1, &sphereVbo_);
  glDeleteBuffers(1, &sphereIbo_);
  glDeleteTextures(1, &panoTexture_);
  for (GLuint& texture : markerTextures_)
    if (texture != 0) glDeleteTextures(1, &texture);
  program_ = sphereVbo_ = sphereIbo_ = panoTexture_ = 0;
  markerTextures_.fill(0);
  textureCurrent_ = false;
  glReady_ = false;
}

void HotSpotWidget::resizeGL(int w, int h) {
  // Either side being too small rejects the whole size: 320 x 900 is ignored, 321 x 241 is
  // accepted.
  if (w < kMinViewWidth || h < kMinViewHeight) return;
  viewWidth_ = w;
  viewHeight_ = h;
  glViewport(0, 0, w, h);
  maxZoom_ = MaxZoomFor(panoImage_ ? panoImage_->width() : 0, w);
  // A new width moves the upper limit, so the current zoom is brought back under it.
  viewZoom_ = viewZoom_ < kSmallestZoom ? kSmallestZoom : std::min(viewZoom_, maxZoom_);
}

// Expects panoTexture_ to be bound, as paintGL does just before the call.
void HotSpotWidget::UploadPanorama() {
  // The rows go up as they lie in memory; RGB888 rows are 4-byte aligned.
  const QImage converted =
      panoImage_->format() == QImage::Format_RGB888 ? QImage() : panoImage_->convertToFormat(QImage::Format_RGB888);
  // An image already in RGB888 is used in place without a copy; otherwise the reference points to
  // the converted one, which must live until the upload is done.
  const QImage& rgb = converted.isNull() ? *panoImage_ : converted;
  // For example, a row of 101 pixels has 303 bytes of colour and takes 304 in memory; an alignment
  // of 4 skips the padding byte.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // At an unchanged size the pixels are replaced within the existing storage; a new size allocates
  // it again.
  if (rgb.width() == panoTextureWidth_ && rgb.height() == panoTextureHeight_) {
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, rgb.width(), rgb.height(), GL_RGB, GL_UNSIGNED_BYTE, rgb.constBits());
  } else {
    panoTextureWidth_ = rgb.width();
    panoTextureHeight_ = rgb.height();
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, rgb.width(), rgb.height(), 0, GL_RGB, GL_UNSIGNED_BYTE,
                 rgb.constBits());
  }
  textureCurrent_ = true;
}

// Relies on paintGL having checked RecordPresent. It uses the shown view, so the markers match the
// sphere drawn in the same paint.
std::vector<MarkerQuad> HotSpotWidget::PlaceMarkers() {
  const SphereView view = ShownView();
  switch (viewMode_) {
    case 0: return PlaceHotSpots(*panoItem_, selPhoto_, selInfo_, markerSize_, view);
    case 1: return PlaceLinkIcon(*panoLink_, side_, view);
    case 2: return PlacePairMarkers(*linkPairs_, side_, owner_ ? owner_->CurrentLinkPairIndex() : -1, view);
    default: return {};
  }
}

void HotSpotWidget::paintGL() {
  // From here until the next paint, hit tests and drags refer to the view the user actually sees.
  shownYaw_ = viewYaw_;
  shownPolar_ = viewPolar_;
  shownZoom_ = viewZoom_;
  // QOpenGLWidget sets the viewport to the whole widget before each paint;
  // the view keeps its own (a too small widget keeps the last good size).
  glViewport(0, 0, viewWidth_, viewHeight_);
  glClear(GL_COLOR_BUFFER_BIT);
  // Without a record, program or picture, the cleared background is all that appears.
  if (!RecordPresent() || !glReady_ || program_ == 0 || !panoImage_ || panoImage_->isNull()) return;

  const GLint position = glGetAttribLocation(program_, "a_position");
  const GLint texCoord = glGetAttribLocation(program_, "a_texCoord");
  const GLint mvp = glGetUniformLocation(program_, "u_mvpMatrix");
  const GLint sampler = glGetUniformLocation(program_, "u_sampler");
  // A missing attribute is reported as -1, which the casts below would turn into a huge index.
  if (position < 0 || texCoord < 0) return;
  glUseProgram(program_);

  // Keeps the drawn view off the poles. This must come before ShownView is read, so that the
  // sphere and the markers share the limited angle; viewPolar_ keeps its own value until a press
  // copies the shown one back.
  shownPolar_ = std::min(std::max(shownPolar_, kShownPolarMargin), kPi - kShownPolarMargin);
  const glm::mat4 sphereMvp = SphereMvp(ShownView());
  glUniformMatrix4fv(mvp, 1, GL_FALSE, glm::value_ptr(sphereMvp));
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, panoTexture_);
  if (!textureCurrent_) UploadPanorama();

  glUniform1i(sampler, 0);
  // Blending stays enabled from initializeGL on; these factors make the sphere overwrite whatever
  // lies beneath.
  glBlendFunc(GL_ONE, GL_ZERO);
  glBindBuffer(GL_ARRAY_BUFFER, sphereVbo_);
  // The stride is 20 bytes; the position starts at byte 0 and the texture coordinates at byte 12.
  glVertexAttribPointer(static_cast<GLuint>(position), 3, GL_FLOAT, GL_FALSE, 5 * sizeof(float), nullptr);
  glVertexAttribPointer(static_cast<GLuint>(texCoord), 2, GL_FLOAT, GL_FALSE, 5 * sizeof(float),
                        reinterpret_cast<const void*>(3 * sizeof(float)));
  glEnableVertexAttribArray(static_cast<GLuint>(position));
  glEnableVertexAttribArray(static_cast<GLuint>(texCoord));
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, sphereIbo_);
  // Every cell between neighbouring rings and columns is two triangles, or six indices: a grid of
  // 3 rings and 5 columns would take 2 * 4 * 6 = 48. The count must match what BuildSphereMesh
  // produced.
  glDrawElements(GL_TRIANGLES, (kSphereRings - 1) * (kSphereColumns - 1) * 6, GL_UNSIGNED_SHORT, nullptr);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);

  // Markers: quads given in device coordinates, blended over the panorama.
  const glm::mat4 identity(1.0f);
  glUniformMatrix4fv(mvp, 1, GL_FALSE, glm::value_ptr(identity));
  // Alpha has its own factors so that an opaque surface stays opaque: marker alpha 0.5 over 1
  // gives 0.5 + 0.5 = 1, where the colour factors would give 0.75 and let the window's background
  // through.
  glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  for (const MarkerQuad& quad : PlaceMarkers()) {
    const GLuint texture = markerTextures_[quad.slot];
    if (texture == 0) continue;  // no picture for this marker
    glBindTexture(GL_TEXTURE_2D, texture);
    DrawPixelQuad(*this, position, texCoord, quad, viewWidth_, viewHeight_);
  }
  glDisableVertexAttribArray(static_cast<GLuint>(position));
  glDisableVertexAttribArray(static_cast<GLuint>(texCoord));
}

// A press on a draggable marker selects it and starts a drag; a press elsewhere starts turning the
// view.
void HotSpotWidget::mousePressEvent(QMouseEvent* event) {
  if (!RecordPresent() || !(event->buttons() & Qt::LeftButton)) return;
  const QPoint pos = event->pos();
  bool drag = false;
  int centerX = 0, centerY = 0;
  if (viewMode_ == 1) {
    const QRect& rect = side_ == 0 ? panoLink_->iconRect0 : panoLink_->iconRect1;
    // The icon can be dragged for links of mode 1; on other links the press turns the view
    // instead.
    if (panoLink_->mode == 1 && MarkerHit(rect, pos)) {
      drag = true;
      centerX = rect.left() + rect.width() / 2;
      centerY = rect.top() + rect.height() / 2;
    }
  } else if (viewMode_ == 2) {
    // The first hit wins, so of overlapping markers the one with the lowest index is taken.
    for (size_t k = 0; k < linkPairs_->size(); ++k) {
      const TagLinkPair& pair = (*linkPairs_)[k];
      const QRect& rect = side_ == 0 ? pair.markRect0 : pair.markRect1;
      if (!MarkerHit(rect, pos)) continue;
      // The owner has to make this pair current, because DragMarkerTo asks it for the index again
      // instead of remembering k.
      if (owner_) owner_->SelCurrentLinkPair(static_cast<int>(k));
      drag = true;
      centerX = rect.left() + kPairMarkerSize / 2;
      centerY = rect.top() + kPairMarkerSize / 2;
      break;
    }
  } else {
    int photo, info;
    HitHotSpot(*panoItem_, pos, photo, info);
    const QRect* rect = nullptr;
    if (photo >= 0) {
      SetLinkPhotoIndex(photo);
      if (owner_) owner_->SelCurrentPhoto(photo);
      rect = &panoItem_->photos[photo].iconRect;
    } else if (info >= 0) {
      SetLinkInfoIndex(info);
      if (owner_) owner_->SelCurrentInfo(info);
      rect = &panoItem_->infos[info].iconRect;
    }
    if (rect) {
      drag = true;
      centerX = rect->left() + markerSize_ / 2;
      centerY = rect->top() + markerSize_ / 2;
    }
  }
  if (drag) {
    // The marker's centre and the mouse position are kept apart, so that the marker does not jump
    // to the pointer when it is gripped off centre.
    pressMarkerX_ = centerX;
    pressMarkerY_ = centerY;
    pressMouseX_ = pos.x();
    pressMouseY_ = pos.y();
    dragging_ = true;
    return;
  }
  RelaFromOrg(pressRelX_, pressRelY_, pos.x(), pos.y());
  // Remembers the direction under the mouse; mouseMoveEvent then turns the view to keep that
  // direction under the pointer.
  PanoFromRela(grabLon_, grabPolar_, pressRelX_, pressRelY_, 1.0 / shownZoom_, shownYaw_, shownPolar_, 0, 0, 0);
  // Turning starts from the drawn view, which drops any polar angle beyond the limit set in
  // paintGL.
  viewYaw_ = shownYaw_;
  viewPolar_ = shownPolar_;
  rotating_ = true;
}

void HotSpotWidget::mouseReleaseEvent(QMouseEvent*) { dragging_ = rotating_ = false; }

void HotSpotWidget::DragMarkerTo(const QPoint& pos) {
  double rx, ry, lon, polar;
  // The centre moves by as much as the mouse: gripped at x = 105 with its centre at 100, the
  // marker is at 120 when the mouse reaches 125.
  RelaFromOrg(rx, ry, pos.x() - pressMouseX_ + pressMarkerX_, pos.y() - pressMouseY_ + pressMarkerY_);
  PanoFromRela(lon, polar, rx, ry, 1.0 / shownZoom_, shownYaw_, shownPolar_, 0, 0, 0);
  if (viewMode_ == 0) {
    if (selPhoto_ >= 0 && selPhoto_ < static_cast<int>(panoItem_->photos.size())) {
      panoItem_->photos[selPhoto_].sphere_x = lon;
      panoItem_->photos[selPhoto_].sphere_y = polar;
    } else if (selInfo_ >= 0 && selInfo_ < static_cast<int>(panoItem_->infos.size())) {
      panoItem_->infos[selInfo_].sphere_x = lon;
      panoItem_->infos[selInfo_].sphere_y = polar;
    }
    if (owner_) owner_->SetHasChanged();
  } else if (viewMode_ == 1) {
    DragLinkIcon(*panoLink_, side_, lon, polar);
    if (owner_) owner_->SetHasChanged();
  } else if (viewMode_ == 2) {
    // Without an owner the index is -1 and no pair is changed.
    const int current = owner_ ? owner_->CurrentLinkPairIndex() : -1;
    if (current >= 0 && current < static_cast<int>(linkPairs_->size())) {
      TagLinkPair& pair = (*linkPairs_)[current];
      (side_ == 0 ? pair.lon0 : pair.lon1) = lon;
      (side_ == 0 ? pair.polar0 : pair.polar1) = polar;
    }
  }
}

// Uses the same hit tests as mousePressEvent, so the hand cursor appears where a press would start
// a marker drag.
bool HotSpotWidget::OverDraggableMarker(const QPoint& pos) const {
  switch (viewMode_) {
    case 0: {
      int photo, info;
      HitHotSpot(*panoItem_, pos, photo, info);
      return photo >= 0 || info >= 0;
    }
    case 1: return panoLink_->mode == 1 && MarkerHit(side_ == 0 ? panoLink_->iconRect0 : panoLink_->iconRect1, pos);
    case 2:
      return std::any_of(linkPairs_->begin(), linkPairs_->end(), [&](const TagLinkPair& pair) {
        return MarkerHit(side_ == 0 ? pair.markRect0 : pair.markRect1, pos);
      });
    default: return false;
  }
}

void HotSpotWidget::mouseMoveEvent(QMouseEvent* event) {
  // Resets the cursor first; the marker branches below replace it with the hand.
  setCursor(Qt::ArrowCursor);
  if (!RecordPresent()) return;
  const QPoint pos = event->pos();
  if (dragging_) {
    DragMarkerTo(pos);
    setCursor(Qt::PointingHandCursor);
  } else if (rotating_) {
    double rx, ry, lon, polar;
    RelaFromOrg(rx, ry, pos.x(), pos.y());
    // Reads the previous mouse position from pressRelX_ and pressRelY_, so these are updated after
    // the call.
    CalcuAimSphPnt(viewYaw_, viewPolar_, lon, polar, grabLon_, grabPolar_, rx, ry, shownZoom_);
    pressRelX_ = rx;
    pressRelY_ = ry;
  } else if (OverDraggableMarker(pos)) {
    setCursor(Qt::PointingHandCursor);
  }
}

void HotSpotWidget::wheelEvent(QWheelEvent* event) {
  if (!RecordPresent()) return;
  // Changes the zoom for the next paint; shownZoom_ stays as drawn until then. One notch of an
  // ordinary wheel reports 120.
  viewZoom_ = WheelZoom(viewZoom_, event->angleDelta().y(), kSmallestZoom, maxZoom_);
}
