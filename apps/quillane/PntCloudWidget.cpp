/*
 * Loads a point-cloud file, draws it with OpenGL in a turnable parallel projection and deletes the
 * points inside a drawn box. Loading decodes the points into pending vertex arrays, which go into
 * two buffers, the full set and a thinned one, as soon as a context exists. The mouse handlers
 * only change the pose, the box and the mode; a timer started with the context repaints the view.
 * Deletion rewrites the file and loads it again. The raw cloud is kept in memory, because both
 * deletion and a change of context need it.
 */
#include "apps/quillane/PntCloudWidget.h"

#include <QFile>
#include <QImage>
#include <QMouseEvent>
#include <QOpenGLContext>
#include <QOpenGLFunctions_2_1>
#include <QSurfaceFormat>
#include <QWheelEvent>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>

#include <algorithm>
#include <cmath>

#include "apps/quillane/GlContextWatch.h"
#include "apps/quillane/GlShaders.h"
#include "apps/quillane/GlTexturedQuad.h"
#include "apps/quillane/WheelZoom.h"
#include "apps/shared/UserDialogs.h"
#include "libs/tessaro/Tessaro.h"

namespace {

constexpr double kPi = 3.141592653589793;
// About 60 repaints a second. The mouse handlers rely on this and do not call update themselves.
constexpr int kRepaintMs = 16;
// Smaller sizes are ignored by resizeGL, which also keeps a zero size out of the divisions by the
// view size.
constexpr int kMinViewWidth = 321, kMinViewHeight = 241;
constexpr double kMinZoom = 0.1, kMaxZoom = 1.0;
// Above this zoom the thinned set is drawn a second time, half a pixel away.
constexpr double kThinZoom = 0.7;
// Four pixels on, four off, twice over the 16 bits.
constexpr GLushort kBoxStipple = 0x0F0F;
constexpr GLsizei kVertexBytes = kCloudVertexFloats * sizeof(float);

const char kCloudVertexShader[] =
    "attribute vec3 a_position;\n"
    "attribute vec3 a_color;\n"
    "uniform mat4 u_mvpMatrix;\n"
    "varying vec3 v_color;\n"
    "void main() {\n"
    "    gl_Position = u_mvpMatrix * vec4(a_position, 1);\n"
    "    v_color = a_color;\n"
    "    gl_PointSize = 1.0;\n"
    "}\n";
const char kCloudFragmentShader[] =
    "varying vec3 v_color;\n"
    "void main() {\n"
    "  gl_FragColor = vec4(v_color, 1);\n"
    "}\n";
const char kIconVertexShader[] =
    "attribute vec2 a_position;\n"
    "attribute vec2 a_texCoord;\n"
    "varying vec2 v_texCoord;\n"
    "void main() {\n"
    "    gl_Position = vec4(a_position, 1, 1);\n"
    "    v_texCoord = a_texCoord;\n"
    "}\n";
const char kIconFragmentShader[] =
    "uniform sampler2D u_sampler;\n"
    "varying vec2 v_texCoord;\n"
    "void main() {\n"
    "  gl_FragColor = texture2D(u_sampler, v_texCoord);\n"
    "}\n";
const char kBoxVertexShader[] =
    "attribute vec2 a_position;\n"
    "void main() {\n"
    "    gl_Position = vec4(a_position, 1, 1);\n"
    "}\n";
const char kBoxFragmentShader[] =
    "void main() {\n"
    "  gl_FragColor = vec4(0.0, 0.5, 1.0, 1.0);\n"
    "}\n";

// QRect counts width as right - left + 1, here -2 + 1 + 1 = 0, so paintGL draws no box for it.
const QRect kNullSelection(QPoint(-1, -1), QPoint(-2, -2));

PixelQuad QuadOf(const QRect& rect) {
  PixelQuad quad;
  quad.left = rect.left();
  quad.top = rect.top();
  quad.right = rect.right();
  quad.bottom = rect.bottom();
  return quad;
}

// S Rx(-tilt) Rz(pi/2 - yaw) T(-centre - shift): a parallel projection in
// which one cloud unit covers zoom * pixelScale pixels.
glm::mat4 CloudMatrix(const CloudViewPose& pose, double shift) {
  // glm multiplies each step on the right, so a point is first translated, then turned, tilted and
  // scaled. At zoom 1, with a pixelScale of 10 and a view 800 pixels wide, the x scale is 10 / 400
  // = 0.025, which is 10 pixels for one cloud unit.
  const float k = static_cast<float>(pose.zoom * pose.pixelScale);
  glm::mat4 m(1.0f);
  m = glm::scale(m, glm::vec3(k / (pose.width / 2.0f), k / (pose.height / 2.0f), 1.0f));
  m = glm::rotate(m, static_cast<float>(-pose.tilt), glm::vec3(1.0f, 0.0f, 0.0f));
  m = glm::rotate(m, static_cast<float>(kPi / 2 - pose.yaw), glm::vec3(0.0f, 0.0f, 1.0f));
  return glm::translate(m, glm::vec3(static_cast<float>(-pose.centerX - shift),
                                     static_cast<float>(-pose.centerY - shift), 0.0f));
}

}  // namespace

PntCloudWidget::PntCloudWidget(QWidget* parent, UserDialogs* dialogs)
    : QOpenGLWidget(parent), dialogs_(dialogs ? *dialogs : UserDialogs::System()), tilt_(kPi / 6),
      pressTilt_(kPi / 6) {
  QSurfaceFormat format;
  format.setRenderableType(QSurfaceFormat::OpenGL);
  // Below 3.2 a profile means nothing: this is a compatibility context, which
  // the fixed-function line stipple of the selection box needs.
  format.setProfile(QSurfaceFormat::CoreProfile);
  format.setVersion(2, 1);
  setFormat(format);
  // Without tracking, moves arrive only while a button is held, and the hand cursor over the two
  // tool buttons would not appear.
  setMouseTracking(true);
  repaintTimer_.setInterval(kRepaintMs);
  connect(&repaintTimer_, &QTimer::timeout, this, [this] { update(); });
}

PntCloudWidget::~PntCloudWidget() {
  repaintTimer_.stop();
  // Cut before the base class destroys the context, so that the handler cannot run ReleaseGl on
  // members that are already gone.
  disconnect(contextGone_);
  if (glReady_) {
    // The deletions in ReleaseGl act on whichever context is current, so this widget's own has to
    // be made current first.
    makeCurrent();
    ReleaseGl();
    doneCurrent();
  }
}

// Only the pointers are stored, and initializeGL reads the pictures later: they must be set before
// the context is created and stay alive for as long as a new context may follow.
void PntCloudWidget::SetImage(QImage* boxImage, QImage* boxOnImage, QImage* deleteImage) {
  toolImages_[0] = boxImage;
  toolImages_[1] = boxOnImage;
  toolImages_[2] = deleteImage;
}

// Drawing and box selection both take the pose from here, so the points deleted are judged by the
// same view that is on the screen.
CloudViewPose PntCloudWidget::Pose() const {
  CloudViewPose pose;
  pose.width = viewWidth_;
  pose.height = viewHeight_;
  pose.yaw = yaw_;
  pose.tilt = tilt_;
  pose.zoom = zoom_;
  pose.centerX = centerX_;
  pose.centerY = centerY_;
  pose.pixelScale = pixelScale_;
  return pose;
}

void PntCloudWidget::LoadPntCloudFile(const QString& path) {
  // Cleared first, so that a file that cannot be read leaves the gray view, with mouse input
  // ignored until a later load succeeds.
  loaded_ = false;
  pointCount_ = thinCount_ = 0;
  PointCloudData data;
  if (ReadCloudFile(path, &data) != CloudLoadResult::kOk) return;
  cloud_ = std::move(data);
  rawPoints_ = true;
  filePath_ = path;
  pointCount_ = static_cast<int32_t>(cloud_.Count());
  pixelScale_ = cloud_.header.pixelScale;
  pendingAll_ = DecodeCloudVertices(cloud_);
  // The thinned vertices are picked out of the decoded ones, so the full set has to be decoded
  // first.
  pendingThin_ = GatherVertices(pendingAll_, ThinCloudPoints(cloud_));
  thinCount_ = static_cast<int32_t>(pendingThin_.size() / kCloudVertexFloats);
  uploadPending_ = true;
  // The buffers belong to this widget's context; before it exists they are
  // made by initializeGL.
  if (glReady_) {
    makeCurrent();
    UploadVertices();
    doneCurrent();
  }
  loaded_ = true;
}

// Needs a current context. The buffer names are made once and kept; a later load only replaces
// their contents.
void PntCloudWidget::UploadVertices() {
  if (allVbo_ == 0) glGenBuffers(1, &allVbo_);
  if (thinVbo_ == 0) glGenBuffers(1, &thinVbo_);
  glBindBuffer(GL_ARRAY_BUFFER, allVbo_);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(pendingAll_.size() * sizeof(float)), pendingAll_.data(),
               GL_STATIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, thinVbo_);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(pendingThin_.size() * sizeof(float)), pendingThin_.data(),
               GL_STATIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  // The decoded cloud lives on in the buffers only.
  std::vector<float>().swap(pendingAll_);
  // Swapping with an empty temporary gives the memory back, where clear() would keep the capacity.
  std::vector<float>().swap(pendingThin_);
  uploadPending_ = false;
}

// The vertices in memory are not edited. The file is rewritten with the kept points, compressed by
// the library and read back, so the view shows what the file holds. If the rewrite fails, the
// loaded cloud stays on view. The reload leaves yaw, tilt, zoom and centre alone.
void PntCloudWidget::DeleteSeletedPoints() {
  if (!rawPoints_ || !boxMode_) return;
  const std::vector<bool> removed = SelectCloudPoints(cloud_, Pose(), selRect_);
  uint32_t kept = 0;
  const std::vector<uint8_t> planes = KeepCloudPoints(cloud_, removed, &kept);
  if (!RewriteCloudFile(filePath_, cloud_.header, planes, kept)) return;
  TessaroCompressPointCloudFile(QFile::encodeName(filePath_).constData());
  LoadPntCloudFile(filePath_);
}

// Makes no OpenGL call, so no current context is needed: the old buffers stay allocated, but with
// loaded_ false they are not drawn, and the next upload reuses them.
void PntCloudWidget::Clear() {
  filePath_.clear();
  rotating_ = panning_ = selecting_ = loaded_ = boxMode_ = false;
  pointCount_ = thinCount_ = 0;
  yaw_ = 0.0;
  tilt_ = kPi / 6;
  zoom_ = 1.0;
  centerX_ = centerY_ = 0.0;
  cloud_ = PointCloudData();
  rawPoints_ = false;
  std::vector<float>().swap(pendingAll_);
  std::vector<float>().swap(pendingThin_);
  uploadPending_ = false;
}

void PntCloudWidget::initializeGL() {
  // Resolves the OpenGL entry points for this context; the calls below depend on it.
  initializeOpenGLFunctions();
  glViewport(0, 0, viewWidth_, viewHeight_);
  glClearColor(0.627f, 0.627f, 0.643f, 1.0f);
  cloudProgram_ = LoadShaders(kCloudVertexShader, kCloudFragmentShader);
  iconProgram_ = LoadShaders(kIconVertexShader, kIconFragmentShader);
  boxProgram_ = LoadShaders(kBoxVertexShader, kBoxFragmentShader);
  boxTexture_ = MakeRgbaTexture(*this, toolImages_[0]);
  boxOnTexture_ = MakeRgbaTexture(*this, toolImages_[1]);
  deleteTexture_ = MakeRgbaTexture(*this, toolImages_[2]);
  // A cloud loaded before the context existed (or while it was gone).
  if (uploadPending_) UploadVertices();
  glClear(GL_COLOR_BUFFER_BIT);
  // A new context (the widget moved to another window) comes back here.
  WatchContextLoss(*this, contextGone_, [this] { ReleaseGl(); });
  repaintTimer_.start();
  // Set last: from here on LoadPntCloudFile uploads at once instead of leaving the vertices
  // pending.
  glReady_ = true;
}

void PntCloudWidget::ReleaseBuffers() {
  if (allVbo_ != 0) glDeleteBuffers(1, &allVbo_);
  if (thinVbo_ != 0) glDeleteBuffers(1, &thinVbo_);
  allVbo_ = thinVbo_ = 0;
}

void PntCloudWidget::ReleaseGl() {
  // Makes a second call harmless, since both the destructor and the context watch can lead here.
  if (!glReady_) return;
  ReleaseBuffers();
  for (GLuint* program : {&cloudProgram_, &iconProgram_, &boxProgram_}) {
    if (*program != 0) glDeleteProgram(*program);
    *program = 0;
  }
  for (GLuint* texture : {&boxTexture_, &boxOnTexture_, &deleteTexture_}) {
    if (*texture != 0) glDeleteTextures(1, texture);
    *texture = 0;
  }
  // A cloud shown now has to be uploaded again into the next context.
  if (loaded_) {
    // UploadVertices threw the decoded vertices away, so they are built again from the raw cloud.
    pendingAll_ = DecodeCloudVertices(cloud_);
    pendingThin_ = GatherVertices(pendingAll_, ThinCloudPoints(cloud_));
    uploadPending_ = true;
  }
  glReady_ = false;
}

void PntCloudWidget::resizeGL(int w, int h) {
  // A view of 320 x 400 is refused and one of 321 x 241 accepted; after a refusal the last
  // accepted size stays in use for drawing and mouse scaling.
  if (w < kMinViewWidth || h < kMinViewHeight) return;
  viewWidth_ = w;
  viewHeight_ = h;
  glViewport(0, 0, w, h);
}

// Draws one interleaved buffer, three position floats followed by three colour floats for each
// vertex. The shift is in cloud units and moves the points along both x and y.
void PntCloudWidget::DrawCloud(GLint position, GLint colour, GLint mvp, GLuint vbo, int count, double shift) {
  if (vbo == 0 || count <= 0) return;
  const glm::mat4 matrix = CloudMatrix(Pose(), shift);
  glUniformMatrix4fv(mvp, 1, GL_FALSE, glm::value_ptr(matrix));
  // Must be bound before the attribute pointers are set: they are then byte offsets into this
  // buffer, not addresses.
  glBindBuffer(GL_ARRAY_BUFFER, vbo);
  glVertexAttribPointer(static_cast<GLuint>(position), 3, GL_FLOAT, GL_FALSE, kVertexBytes, nullptr);
  glVertexAttribPointer(static_cast<GLuint>(colour), 3, GL_FLOAT, GL_FALSE, kVertexBytes,
                        reinterpret_cast<const void*>(3 * sizeof(float)));
  glEnableVertexAttribArray(static_cast<GLuint>(position));
  glEnableVertexAttribArray(static_cast<GLuint>(colour));
  glDrawArrays(GL_POINTS, 0, count);
  glDisableVertexAttribArray(static_cast<GLuint>(position));
  glDisableVertexAttribArray(static_cast<GLuint>(colour));
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void PntCloudWidget::DrawSelectionBox() {
  const GLint position = glGetAttribLocation(boxProgram_, "a_position");
  if (position < 0) return;
  glUseProgram(boxProgram_);
  // The stipple is fixed-function state of the compatibility context.
  QOpenGLFunctions_2_1* legacy = context()->versionFunctions<QOpenGLFunctions_2_1>();
  // When the 2.1 functions cannot be had, the box is still drawn, with a solid line.
  if (legacy && legacy->initializeOpenGLFunctions()) {
    legacy->glLineStipple(1, kBoxStipple);
    legacy->glEnable(GL_LINE_STIPPLE);
  }
  const QRect& r = selRect_;
  const int corners[4][2] = {{r.left(), r.top()}, {r.right(), r.top()}, {r.right(), r.bottom()}, {r.left(), r.bottom()}};
  float vertices[8];
  for (int k = 0; k < 4; ++k) {
    // Pixels to device coordinates, with y turned over because it grows upward there: in an 800 x
    // 600 view the corner (200, 150) becomes (-0.5, 0.5).
    vertices[2 * k] = 2.0f * corners[k][0] / viewWidth_ - 1.0f;
    vertices[2 * k + 1] = -(2.0f * corners[k][1] / viewHeight_ - 1.0f);
  }
  // With no buffer bound, the pointer below is taken as the address of the local array, which only
  // has to live until the draw call.
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glVertexAttribPointer(static_cast<GLuint>(position), 2, GL_FLOAT, GL_FALSE, 0, vertices);
  glEnableVertexAttribArray(static_cast<GLuint>(position));
  glDrawArrays(GL_LINE_LOOP, 0, 4);
  glDisableVertexAttribArray(static_cast<GLuint>(position));
  if (legacy) legacy->glDisable(GL_LINE_STIPPLE);
}

void PntCloudWidget::paintGL() {
  // QOpenGLWidget sets the viewport to the whole widget before each paint;
  // the view keeps its own (a too small widget keeps the last good size).
  glViewport(0, 0, viewWidth_, viewHeight_);
  if (loaded_)
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  else
    glClearColor(0.627f, 0.627f, 0.643f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  if (!loaded_ || !glReady_) return;
  if (uploadPending_) UploadVertices();

  if (cloudProgram_ != 0) {
    const GLint position = glGetAttribLocation(cloudProgram_, "a_position");
    const GLint colour = glGetAttribLocation(cloudProgram_, "a_color");
    const GLint mvp = glGetUniformLocation(cloudProgram_, "u_mvpMatrix");
    if (position >= 0 && colour >= 0) {
      glUseProgram(cloudProgram_);
      // The shift is divided by pixelScale_ to turn pixels into cloud units: at a pixelScale_ of
      // 10 it is 0.05 units. CloudMatrix applies the zoom as well, so at zoom 0.8 it covers 0.4
      // pixels.
      if (zoom_ > kThinZoom) DrawCloud(position, colour, mvp, thinVbo_, thinCount_, 0.5 / pixelScale_);
      DrawCloud(position, colour, mvp, allVbo_, pointCount_, 0.0);
    }
  }
  // Tests for zero, not for positive, because a box drawn up or to the left has a negative width
  // or height and must still show.
  if (boxMode_ && selRect_.width() != 0 && selRect_.height() != 0 && boxProgram_ != 0) DrawSelectionBox();

  // The tool buttons are drawn last so that they lie over the cloud and the box.
  if (iconProgram_ == 0) return;
  const GLint position = glGetAttribLocation(iconProgram_, "a_position");
  const GLint texCoord = glGetAttribLocation(iconProgram_, "a_texCoord");
  glUseProgram(iconProgram_);
  glUniform1i(glGetUniformLocation(iconProgram_, "u_sampler"), 0);
  glActiveTexture(GL_TEXTURE0);
  const GLuint boxPicture = boxMode_ ? boxOnTexture_ : boxTexture_;
  const std::pair<GLuint, QRect> buttons[2] = {{boxPicture, boxButton_}, {deleteTexture_, deleteButton_}};
  for (const auto& button : buttons) {
    if (button.first == 0) continue;
    glBindTexture(GL_TEXTURE_2D, button.first);
    DrawPixelQuad(*this, position, texCoord, QuadOf(button.second), viewWidth_, viewHeight_);
  }
  if (position >= 0) glDisableVertexAttribArray(static_cast<GLuint>(position));
  if (texCoord >= 0) glDisableVertexAttribArray(static_cast<GLuint>(texCoord));
}

void PntCloudWidget::mousePressEvent(QMouseEvent* event) {
  if (!loaded_) return;
  const QPoint pos = event->pos();
  if (event->button() == Qt::LeftButton) {
    // The tool buttons are tested before anything else, so a press on them starts no rotation and
    // no new box.
    if (boxButton_.contains(pos)) {
      boxMode_ = !boxMode_;
      selRect_ = kNullSelection;
    } else if (deleteButton_.contains(pos)) {
      const QMessageBox::StandardButton answer = dialogs_.Message(
          this, QMessageBox::Information, tr("Delete Points in Point Cloud"),
          tr("The selected points in the point cloud will be deleted. Do you want to continue?"),
          QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
      if (answer == QMessageBox::Yes) {
        DeleteSeletedPoints();
        // The old box was drawn around points that have now been removed, so it goes too.
        selRect_ = kNullSelection;
      }
    } else if (!boxMode_) {
      pressYaw_ = yaw_;
      pressTilt_ = tilt_;
      pressX_ = pos.x();
      pressY_ = pos.y();
      rotating_ = true;
    } else {
      // The bottom right starts one pixel before the top left, which gives a width and height of
      // 0, so nothing is drawn yet. Moving 9 pixels right makes the width 10.
      selRect_ = QRect(QPoint(pos.x(), pos.y()), QPoint(pos.x() - 1, pos.y() - 1));
      selecting_ = true;
    }
  } else if (event->button() == Qt::RightButton && !boxMode_) {
    // The view cannot be panned in box mode. Rotation and zoom are blocked there as well, so the
    // box stays over the points it was drawn around.
    pressCenterX_ = centerX_;
    pressCenterY_ = centerY_;
    pressX_ = pos.x();
    pressY_ = pos.y();
    panning_ = true;
  }
}

void PntCloudWidget::mouseReleaseEvent(QMouseEvent* event) {
  // Only a box being drawn ends here: a click on a button leaves the box
  // as the button made it.
  if (boxMode_ && selecting_) selRect_.setBottomRight(event->pos());
  rotating_ = panning_ = selecting_ = false;
}

void PntCloudWidget::mouseMoveEvent(QMouseEvent* event) {
  setCursor(Qt::ArrowCursor);
  if (!loaded_) return;
  const QPoint pos = event->pos();
  const double w = viewWidth_;
  if (rotating_) {
    // A drag across the whole view width turns the cloud by half a turn; 400 pixels in a view 800
    // wide give a quarter turn.
    yaw_ = pressYaw_ - kPi * (pos.x() - pressX_) / w;
    // Vertical drags turn half as fast and are also divided by the width. The tilt stays between
    // 0, looking straight down the z axis, and pi/2, looking from the side.
    tilt_ = std::min(std::max(pressTilt_ - (kPi / 2) * (pos.y() - pressY_) / w, 0.0), kPi / 2);
  } else if (panning_) {
    // Undoes CloudMatrix for the drag: pixels become cloud units through k, and the angle a is
    // turned back. With k = 5 and a yaw of pi/2, a is 0 and a drag of 50 pixels to the right
    // lowers centerX_ by 10.
    const double k = zoom_ * pixelScale_, a = kPi / 2 - yaw_;
    const double dx = -(pos.x() - pressX_) / k;
    // The tilt shortens the ground's depth on the screen by its cosine, so vertical movement is
    // divided by it. Close to a side view that quotient would explode, so vertical movement is
    // ignored there.
    const double dy = std::cos(tilt_) < 0.01 ? 0.0 : (pos.y() - pressY_) / (k * std::cos(tilt_));
    centerX_ = pressCenterX_ + dx * std::cos(a) + dy * std::sin(a);
    centerY_ = pressCenterY_ - dx * std::sin(a) + dy * std::cos(a);
  } else if (selecting_) {
    selRect_.setBottomRight(pos);
  } else if (boxButton_.contains(pos) || deleteButton_.contains(pos)) {
    setCursor(Qt::PointingHandCursor);
  }
}

void PntCloudWidget::wheelEvent(QWheelEvent* event) {
  if (!loaded_ || boxMode_) return;
  zoom_ = WheelZoom(zoom_, event->angleDelta().y(), kMinZoom, kMaxZoom);
}
