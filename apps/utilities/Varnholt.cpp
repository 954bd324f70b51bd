/*
 * The window lists ".ori" captures, and from Start on the work moves along a chain of service
 * replies. The login reply gives the token, Calibrate matches the captures and posts the text, the
 * reply to that gives the task id, and the result is asked for until it comes and SaveFiles writes
 * it. Send issues the requests, and ReplyFinished picks the next step from the path of the
 * finished one. lensCount, set by the last capture AddOri could read, decides how the list is
 * checked, matched and saved. Matching and waiting process events in between, so the window can
 * close in mid-run, which the closed flag records.
 */
#include "apps/utilities/Varnholt.h"

#include <algorithm>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSettings>
#include <QThread>
#include <QVBoxLayout>

#include <cstring>
#include <vector>

#include "apps/shared/RateFloorSetting.h"
#include "apps/shared/LeftOutFile.h"
#include "apps/shared/ReplyLimits.h"
#include "apps/shared/ServiceReply.h"
#include "apps/shared/UserDialogs.h"
#include "apps/utilities/BgrGray.h"
#include "apps/utilities/BgrJpeg.h"
#include "apps/utilities/CalibrationReply.h"
#include "libs/zentrava/Zentrava.h"
#include "stitch/core/RawFileReaderFileOnly.h"

// Each key falls back to the value the struct already holds, so a missing file or key leaves the
// default in force. resultWaitMs is not read here and keeps its 10000.
VarnholtSettings VarnholtSettings::Load(const QString& path) {
  VarnholtSettings s;
  QSettings ini(path, QSettings::IniFormat);
  ini.beginGroup("service");
  s.serviceAddress = ini.value("address", s.serviceAddress).toString();
  s.helpAddress = ini.value("help", s.helpAddress).toString();
  s.requestTimeoutMs = ini.value("timeout_ms", s.requestTimeoutMs).toInt();
  s.rate = ReadRateFloor(ini, "rate_min_bytes", "rate_window_ms");
  return s;
}

void Ui_VarnholtClass::setupUi(QMainWindow* window) {
  if (window->objectName().isEmpty()) window->setObjectName("VarnholtClass");
  window->resize(1322, 850);
  window->setMinimumSize(1320, 850);
  // The height is fixed and the width can vary by 2 pixels only. 1322 less the two side margins of
  // 11 leaves the 1300 pixels the list is held to.
  window->setMaximumSize(1322, 850);
  centralWidget = new QWidget(window);
  centralWidget->setObjectName("centralWidget");
  verticalLayout_2 = new QVBoxLayout(centralWidget);
  verticalLayout_2->setObjectName("verticalLayout_2");
  verticalLayout_2->setSpacing(6);
  verticalLayout_2->setContentsMargins(11, 11, 11, 11);
  verticalLayout = new QVBoxLayout();
  verticalLayout->setObjectName("verticalLayout");
  verticalLayout->setSpacing(6);

  listOri = new QListWidget(centralWidget);
  listOri->setObjectName("listOri");
  listOri->setViewMode(QListView::IconMode);
  listOri->setIconSize(QSize(204, 153));
  listOri->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // With MultiSelection a click toggles one item and leaves the others as they are, so several
  // captures can be picked for DelOri without a modifier key.
  listOri->setSelectionMode(QAbstractItemView::MultiSelection);
  listOri->setSelectionBehavior(QAbstractItemView::SelectRows);
  listOri->setMinimumSize(1300, 400);
  listOri->setMaximumSize(1300, 1000);
  verticalLayout->addWidget(listOri);

  horizontalLayout = new QHBoxLayout();
  horizontalLayout->setObjectName("horizontalLayout");
  horizontalLayout->setSpacing(6);
  // Both helpers append to the row as they create, so the order of the calls below is the order on
  // screen from left to right.
  const auto label = [&](QLabel*& l, const char* name, int width) {
    l = new QLabel(centralWidget);
    l->setObjectName(name);
    l->setMinimumWidth(width);
    l->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    horizontalLayout->addWidget(l);
  };
  const auto button = [&](QPushButton*& b, const char* name, int width) {
    b = new QPushButton(centralWidget);
    b->setObjectName(name);
    b->setMinimumWidth(width);
    horizontalLayout->addWidget(b);
  };
  label(labelAccount, "labelAccount", 120);
  lineAccount = new QLineEdit(centralWidget);
  lineAccount->setObjectName("lineAccount");
  lineAccount->setFixedWidth(200);
  horizontalLayout->addWidget(lineAccount);
  label(labelPw, "labelPw", 50);
  linePw = new QLineEdit(centralWidget);
  linePw->setObjectName("linePw");
  linePw->setMinimumWidth(120);
  linePw->setEchoMode(QLineEdit::Password);
  horizontalLayout->addWidget(linePw);
  button(buttonAddOri, "buttonAddOri", 100);
  button(buttonDelOri, "buttonDelOri", 100);
  button(buttonStartCalib, "buttonStartCalib", 100);
  progressCalib = new QProgressBar(centralWidget);
  progressCalib->setObjectName("progressCalib");
  progressCalib->setRange(0, 100);
  progressCalib->setValue(0);
  horizontalLayout->addWidget(progressCalib);
  button(buttonHelp, "buttonHelp", 50);
  verticalLayout->addLayout(horizontalLayout);
  verticalLayout_2->addLayout(verticalLayout);
  window->setCentralWidget(centralWidget);
  // The texts come last because retranslateUi writes to the labels and buttons created above.
  retranslateUi(window);
}

// The Chinese texts are the lookup keys as well as the fallback: without a matching entry in an
// installed translator they are shown as they stand. Changing one here cuts it off from its
// translation.
void Ui_VarnholtClass::retranslateUi(QMainWindow* window) {
  window->setWindowTitle(QCoreApplication::translate("VarnholtClass", "Varnholt"));
  labelAccount->setText(QCoreApplication::translate("VarnholtClass", "云空间账号(Email):"));
  labelPw->setText(QCoreApplication::translate("VarnholtClass", "密码:"));
  buttonAddOri->setText(QCoreApplication::translate("VarnholtClass", "添加ori文件"));
  buttonDelOri->setText(QCoreApplication::translate("VarnholtClass", "删除ori文件"));
  buttonStartCalib->setText(QCoreApplication::translate("VarnholtClass", "开始校准"));
  buttonHelp->setText(QCoreApplication::translate("VarnholtClass", "帮助"));
}

// Without a dialogs object the system's dialogs are used. The object is held by reference, so one
// passed in must outlive the window.
Varnholt::Varnholt(QWidget* parent, UserDialogs* d, const VarnholtSettings& s)
    : QMainWindow(parent), dialogs(d ? *d : UserDialogs::System()), settings(s),
      base(servicereply::BaseAddress(s.serviceAddress)), network(new QNetworkAccessManager(this)) {
  ui.setupUi(this);
  openPage = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  // One slot receives the replies to all requests, which is why ReplyFinished has to tell them
  // apart by their path.
  connect(network, &QNetworkAccessManager::finished, this, &Varnholt::ReplyFinished);
  connect(ui.buttonAddOri, &QPushButton::clicked, this, &Varnholt::AddOri);
  connect(ui.buttonDelOri, &QPushButton::clicked, this, &Varnholt::DelOri);
  connect(ui.buttonHelp, &QPushButton::clicked, this, &Varnholt::Help);
  connect(ui.buttonStartCalib, &QPushButton::clicked, this, &Varnholt::Start);
  lensCount = 0;
}

// A reply still outstanding is aborted with the manager; its finished signal
// must not reach a window half destroyed.
Varnholt::~Varnholt() { network->disconnect(this); }

// The folder is where the file dialogs start and where SaveFiles writes when no directory is
// chosen. Any english value but 0 selects the English help page.
void Varnholt::Init(const QString& folder, int english) {
  startDir = folder;
  isEnglish = english;
}

void Varnholt::Inform(const QString& text) {
  if (!closed) dialogs.Information(this, "Varnholt", text);
}

void Varnholt::Warn(const QString& text) {
  if (closed) return;
  dialogs.Message(this, QMessageBox::Warning, "Varnholt", text, QMessageBox::Ok, QMessageBox::Ok);
}

// Captures of the 25-lens kind add up over several calls, one item each. One of the other kind
// replaces the whole list with its own images and ends the loop, so paths after it are not looked
// at.
void Varnholt::AddOri() {
  const QStringList paths =
      dialogs.OpenFiles(this, tr("Select the ori file (multiple selection is supported)"), startDir,
                        tr("ori File(*.ori)"));
  if (paths.isEmpty()) return;
  // The items of a 3-lens capture are images of that one file, so they cannot stay beside newly
  // chosen captures.
  if (lensCount == 3) ui.listOri->clear();
  for (const QString& path : paths) {
    const int slash = path.lastIndexOf('/');
    if (slash < 0) continue;
    const QString file = path.mid(slash + 1);
    // The last four characters are taken off as the extension: "scene1.ori" is listed as "scene1".
    // The qMax keeps the length from going negative for a name shorter than that.
    const QString name = file.left(qMax(0, file.size() - 4));
    bool listed = false;
    // Duplicates are found by the shown name and not by the path, so files of the same name from
    // two folders count as one.
    for (int k = 0; k < ui.listOri->count() && !listed; ++k) listed = ui.listOri->item(k)->text() == name;
    if (listed) continue;
    RawFileReaderFileOnly reader(QFile::encodeName(path).constData());
    // A capture that cannot be read is reported and passed over, and the remaining paths are still
    // tried.
    if (const int code = reader.ReadRawFile(); code != 0) {
      ReportLeftOut(QFile::encodeName(path).toStdString(), CaptureRefusal(code));
      continue;
    }
    lensCount = reader.lensCount;
    if (lensCount == 25) {
      // The std::max keeps a negative thumbSize from turning into a huge size_t. The size is
      // tested again below, before anything is read into the buffer.
      std::vector<unsigned char> thumb(static_cast<size_t>(std::max(reader.thumbSize, 0)));
      QImage image;
      if (reader.thumbSize <= 0 || !reader.GetThumbFile(thumb.data()) ||
          !image.loadFromData(thumb.data(), reader.thumbSize)) {
        ReportLeftOut(QFile::encodeName(path).toStdString(), "its thumbnail cannot be read as a picture");
        continue;
      }
      auto* item = new QListWidgetItem(QIcon(QPixmap::fromImage(image)), name);
      // The tooltip is also where the full path is stored: Calibrate reads it back from this role
      // to open the file.
      item->setData(Qt::ToolTipRole, path);
      ui.listOri->addItem(item);
      continue;
    }
    // The 3-lens kind: one capture, listed as its images.
    const int e = reader.rawImageInfo.hdrMode < 4 ? 1 : 3;
    ui.listOri->clear();
    for (int k = 0; k < reader.imageCount; ++k) {
      // The images shown here are fetched with 1 as first argument. FeatureMatch passes 2 for the
      // ones it matches, and those must have the full kImageWidth by kImageHeight.
      const int size = reader.GetJpgFileSize(1, k, e);
      std::vector<unsigned char> jpeg(size > 0 ? static_cast<size_t>(size) : 0);
      QImage image;
      if (size <= 0 || !reader.GetJpgFile(jpeg.data(), 1, k, e) || !image.loadFromData(jpeg.data(), size)) {
        // One unreadable image discards the whole capture. The empty list then makes Start refuse,
        // so a partial set is not sent off.
        ui.listOri->clear();
        break;
      }
      auto* item = new QListWidgetItem(QIcon(QPixmap::fromImage(image)), QString::number(k));
      item->setData(Qt::ToolTipRole, path);
      ui.listOri->addItem(item);
    }
    // The list has room for one capture of this kind.
    break;
  }
}

// The images of a 3-lens capture only count as a full set, so they are removed together. For the
// 25-lens kind only the selected captures go, and deleting a QListWidgetItem also takes it out of
// its list.
void Varnholt::DelOri() {
  if (lensCount != 25) {
    ui.listOri->clear();
    return;
  }
  qDeleteAll(ui.listOri->selectedItems());
}

void Varnholt::Help() {
  QString folder = settings.helpAddress;
  if (!folder.endsWith('/')) folder += '/';
  openPage(QUrl(folder + (isEnglish ? "calibration_en.html" : "calibration_zh.html")));
}

// Checks the list and then the form of the account data, and sends the login only when all of it
// passes. The matching starts later, from the login reply.
void Varnholt::Start() {
  const int items = ui.listOri->count();
  // lensCount is 0 until a capture has been read. A 3-lens capture must show 30 images, the number
  // FeatureMatch goes through for that kind.
  if (lensCount == 0 || items == 0 || (lensCount == 3 && items != 30)) {
    Inform(tr("No Ori file selected!"));
    return;
  }
  if (lensCount == 25 && (items < 14 || items > 30)) {
    Inform(tr("Number of photos should be between 14 and 30!"));
    return;
  }
  static const QRegularExpression email("^([A-Za-z0-9_\\-\\.])+\\@([A-Za-z0-9_\\-\\.])+\\.([A-Za-z]{2,4})$");
  // The two lookaheads ask for at least one digit and one letter anywhere, the rest for seven
  // characters or more: "abc1234" passes, "abcdefg" and "abc123" do not.
  static const QRegularExpression password("^(?=.*[0-9].*)(?=.*[a-zA-Z].*).{7,}$");
  if (!email.match(ui.lineAccount->text()).hasMatch()) {
    Inform(tr("Invalid Email!"));
    return;
  }
  if (!password.match(ui.linePw->text()).hasMatch()) {
    Inform(tr("Invalid Password!"));
    return;
  }
  Send("/login", {{"email", ui.lineAccount->text()}, {"password", ui.linePw->text()}}, nullptr);
}

// A null body makes a GET, any other a POST. The call returns at once and the answer arrives in
// ReplyFinished.
QNetworkReply* Varnholt::Send(const QString& path, const QList<QPair<QString, QString>>& query,
                              const QByteArray* body) {
  // Every value percent-encoded whole: "+", "&" and "=" of a password stay
  // what they are.
  QStringList items;
  for (const auto& item : query)
    items << QString::fromLatin1(QUrl::toPercentEncoding(item.first) + "=" + QUrl::toPercentEncoding(item.second));
  QUrl url(base + path);
  // StrictMode takes the query as already encoded, so the "%2B" made from a "+" above is not
  // reinterpreted.
  url.setQuery(items.join('&'), QUrl::StrictMode);
  QNetworkRequest request(url);
  request.setTransferTimeout(settings.requestTimeoutMs);
  QNetworkReply* reply = body ? network->post(request, *body) : network->get(request);
  // Every reply is a short text; the request's own body may be long, and
  // its bytes count for the rate as much as the reply's.
  replylimits::Bounds bounds;
  bounds.maxBytes = kMaxReplyBytes;
  bounds.rate = settings.rate;
  replylimits::Watch(reply, bounds);
  return reply;
}

// Builds the body as one line with the lens records in Base64, followed by the match texts of the
// captures one after the other. It runs to its end inside the slot that handled the login reply.
void Varnholt::Calibrate() {
  ui.buttonStartCalib->setEnabled(false);
  ui.buttonAddOri->setEnabled(false);
  ui.buttonDelOri->setEnabled(false);
  ui.progressCalib->setValue(0);
  QString body;
  bool first = true;
  // The items of a 3-lens capture all carry the same path, so one pass over item 0 covers them.
  const int n = lensCount == 25 ? ui.listOri->count() : 1;
  for (int i = 0; i < n; ++i) {
    const QByteArray path = QFile::encodeName(ui.listOri->item(i)->data(Qt::ToolTipRole).toString());
    const QString text = FeatureMatch(path, first);
    // The records are taken from the first capture that gives match text. One that fails leaves
    // first set, and the next capture overwrites confRecords with its own.
    if (first && !text.isEmpty()) {
      body += QString::fromLatin1(
          QByteArray(reinterpret_cast<const char*>(confRecords), lensCount * calibration::kRecordSize).toBase64());
      body += "\r\n";
      first = false;
    }
    body += text;
    // Dividing by n + 1 keeps the last step for the service: with 14 captures the bar stops at
    // 1400 / 15 = 93.
    ui.progressCalib->setValue((i + 1) * 100 / (n + 1));
    QApplication::processEvents();
    // The events just processed may have closed the window, and then nothing more is matched or
    // sent.
    if (closed) return;
  }
  // The body stays empty when no capture gave a single match. Without records and matches there is
  // nothing to send, so the run ends here.
  if (body.isEmpty()) {
    Inform(tr("Unkown error, please retry!"));
    ResetControls();
    return;
  }
  const QByteArray bytes = body.toUtf8();
  Send("/calibrate", {{"token", token}, {"mode", lensCount == 3 ? "velt" : "oxa"}}, &bytes);
}

// Each image is decoded, turned to gray and handed to the matching library under its index. The
// library then matches the whole set, and its point pairs are written out as text. One bad image
// gives up the whole capture.
QString Varnholt::FeatureMatch(const QByteArray& path, bool first) {
  RawFileReaderFileOnly reader(path.constData());
  if (reader.ReadRawFile() != 0) return QString();
  const int records = reader.lensCount * calibration::kRecordSize;
  // confRecords holds kMaxRecordBytes. Records of 32 bytes for 25 lenses fill its 800 bytes
  // exactly, and anything larger would be copied past its end.
  if (records <= 0 || records > kMaxRecordBytes) return QString();
  if (first) std::memcpy(confRecords, reader.confInfos, static_cast<size_t>(records));
  if (reader.largestFrameSize <= 0) return QString();
  std::vector<unsigned char> jpeg(static_cast<size_t>(reader.largestFrameSize));
  std::vector<unsigned char> bgr(static_cast<size_t>(kImageWidth) * kImageHeight * 3);
  std::vector<unsigned char> gray(static_cast<size_t>(kImageWidth) * kImageHeight);
  int16_t lensType = 0;
  // The lens type is the 16-bit number at byte 2 of the first record. It is read from confRecords,
  // so later captures are matched with the type of the one whose records are sent.
  std::memcpy(&lensType, confRecords + 2, sizeof lensType);
  ConfigMatchInit(reader.lensCount, lensType);
  const int m = reader.lensCount == 25 ? 25 : 30;
  const int e = reader.rawImageInfo.hdrMode < 4 ? 1 : 3;
  for (int i = 0; i < m; ++i) {
    const int size = reader.GetJpgFileSize(2, i, e);
    // The one JPEG buffer serves all images, so the size must be compared with it before
    // GetJpgFile writes there.
    if (size <= 0 || size > reader.largestFrameSize || !reader.GetJpgFile(jpeg.data(), 2, i, e) ||
        !LoadJPGBuf(bgr.data(), jpeg.data(), size, true)) {
      // ConfigMatchInit has run by now, so this exit has to clean up just as the normal end does.
      ConfigMatchClean();
      return QString();
    }
    GrayFromJpg(gray.data(), bgr.data(), kImageWidth, kImageHeight);
    ConfigInitImageDIB(i, gray.data(), 0, 0);
  }
  ConfigMatchImages();
  QString text;
  const int pairs = ConfigGetMatchNum();
  for (int k = 0; k < pairs; ++k) {
    const int a = ConfigGetMatchRelateImageIndex(k, 0), b = ConfigGetMatchRelateImageIndex(k, 1);
    const int count = ConfigGetMatchedPairNum(k);
    for (int l = 0; l < count; ++l) {
      double xA = 0, yA = 0, xB = 0, yB = 0, ratio = 0;
      if (ConfigGetMatchedPair(&xA, &yA, &xB, &yB, &ratio, k, l) != 0) continue;
      // A pair is two image indices, a point in each image and the ratio, as in
      // "0,1,10.500000,20.000000,30.000000,40.000000,1.000000;". asprintf formats in the C locale,
      // so a decimal comma cannot mix with the separators.
      text += QString::asprintf("%d,%d,%f,%f,%f,%f,%f;", a, b, xA, yA, xB, yB, ratio);
    }
  }
  ConfigMatchClean();
  return text;
}

bool Varnholt::LoadJPGBuf(unsigned char* destination, const unsigned char* data, int size, bool bottomUp) {
  // The buffers hold exactly one full-size lens image: a JPEG of another
  // size is never decoded into them.
  int width = 0, height = 0;
  if (!data || size <= 0 || !bgrjpeg::ReadJpegSize(data, static_cast<size_t>(size), &width, &height) ||
      width != kImageWidth || height != kImageHeight)
    return false;
  std::vector<uint8_t> yuv;
  return bgrjpeg::DecodeToBgr(data, static_cast<size_t>(size), width, height, destination, bottomUp, yuv);
}

void Varnholt::GrayFromJpg(unsigned char* destination, const unsigned char* source, int width, int height) {
  bgrgray::GrayFromBgr(destination, source, static_cast<size_t>(width) * static_cast<size_t>(height));
}

// Each round gives events up to 10 ms and then sleeps 1 ms, so the window stays responsive without
// the loop taking a full processor core.
void Varnholt::Waitms(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (!closed && timer.elapsed() < ms) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
}

void Varnholt::GetCameraConf() {
  if (!closed) Send("/get_cam_conf", {{"token", token}, {"taskid", taskId}}, nullptr);
}

// The flag is set before the base class acts, so a wait or matching loop further up the stack sees
// it as soon as control returns there.
void Varnholt::closeEvent(QCloseEvent* event) {
  closed = true;
  QMainWindow::closeEvent(event);
}

void Varnholt::ResetControls() {
  ui.progressCalib->setValue(0);
  ui.buttonAddOri->setEnabled(true);
  ui.buttonDelOri->setEnabled(true);
  ui.buttonStartCalib->setEnabled(true);
}

// A status of 0 stands for a request that failed on the network and not by an HTTP answer.
void Varnholt::AccessError(QNetworkReply* reply, int status) {
  Inform(tr("Error accessing ") + base + "/: " + servicereply::FailureText(status, reply));
  ResetControls();
}

// A 404 for the result request means waiting and asking again, while for the other requests it is
// an error. With a 200 the path decides the next step.
void Varnholt::ReplyFinished(QNetworkReply* reply) {
  if (closed) {
    reply->deleteLater();
    return;
  }
  const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Without any HTTP answer the attribute is invalid and the status becomes 0, which falls into
  // the error branch below.
  const int status = code.isValid() ? code.toInt() : 0;
  const QString path = reply->url().path();
  // A 200 whose body broke off is a network failure, not an answer, and so
  // is any reply cut at its size or time limit.
  const bool whole = (status != 200 || reply->error() == QNetworkReply::NoError) &&
                     replylimits::CutOf(reply) == replylimits::Cut::kNone;
  if ((status != 200 && status != 404) || !whole) {
    AccessError(reply, whole ? status : 0);
  } else if (status == 404) {
    if (path.contains("get_cam_conf")) {
      // The wait processes events while this slot is still on the stack, so the reply is released
      // only after it. The next request is only queued, so repeated asking does not nest deeper.
      Waitms(settings.resultWaitMs);
      GetCameraConf();
    } else {
      AccessError(reply, status);
    }
  } else {
    const QByteArray body = reply->readAll();
    if (path.contains("login")) {
      const servicereply::LoginReply login = servicereply::ReadLoginReply(servicereply::ReplyText(body, false));
      switch (login.kind) {
        case servicereply::LoginReply::kToken:
          // The token must be stored before Calibrate, which puts it into its request.
          token = login.token;
          Calibrate();
          break;
        case servicereply::LoginReply::kTooFewLines:
          Inform(tr("Error accessing ") + base + "/");
          break;
        case servicereply::LoginReply::kUnknownEmail:
          // The refusals of a login need no ResetControls, as the controls are disabled only in
          // Calibrate.
          Inform(tr("Incorrect email"));
          break;
        case servicereply::LoginReply::kWrongPassword:
          Inform(tr("Incorrect password! You can retry ") + QString::number(login.attempts) + tr(" times today"));
          break;
        case servicereply::LoginReply::kOther:
          break;
      }
    } else if (path.contains("calibrate")) {
      // The check also fills taskId, which GetCameraConf sends with each request for the result.
      if (calibration::ReadCalibrateReply(body, &taskId)) {
        Waitms(settings.resultWaitMs);
        GetCameraConf();
      } else {
        Inform(tr("Unkown error, please retry!"));
        ResetControls();
      }
    } else if (path.contains("get_cam_conf")) {
      SaveFiles(body);
      ResetControls();
    }
  }
  // The reply is still emitting its finished signal here, so it is deleted later from the event
  // loop and not at once.
  reply->deleteLater();
}

bool Varnholt::ReplaceFile(const QString& path, const QByteArray& bytes) {
  // The new content goes to a temporary name first; only once it is whole
  // does the previous file become ".bak" (an older ".bak" giving way) and
  // the new one take its name.
  QSaveFile file(path);
  // A short write counts as a failure as well. Nothing at path has been touched yet, so dropping
  // the temporary file is enough.
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
    file.cancelWriting();
    return false;
  }
  const QString backup = path + ".bak";
  const bool hadPrevious = QFile::exists(path);
  if (hadPrevious) {
    if (QFile::exists(backup) && !QFile::remove(backup)) {
      file.cancelWriting();
      return false;
    }
    if (!QFile::rename(path, backup)) {
      file.cancelWriting();
      return false;
    }
  }
  // The commit does not report bytes that could not be written out as the
  // file closes (a full disk): the flush is checked first.
  if (file.flush() && file.commit()) return true;
  file.cancelWriting();
  // The previous file was already moved aside, so it gets its own name back.
  if (hadPrevious) QFile::rename(backup, path);
  return false;
}

void Varnholt::SaveFiles(const QByteArray& body) {
  QByteArray result;
  // The returned check alone decides: result can be filled with decoded bytes even when they are
  // refused. It runs before the dialog, so no folder is asked for in vain.
  if (calibration::CheckCalibrationResult(body, lensCount, &result) != calibration::ResultCheck::kOk) {
    Warn(tr("The calibration result is not valid!"));
    return;
  }
  const QStringList chosen =
      dialogs.Files(this, QFileDialog::Directory, tr("Select Directory to Save Camera Configuration File"), startDir,
                    QString());
  QString folder = chosen.isEmpty() ? QString() : chosen.front();
  // A cancelled dialog gives an empty name, and that as well as a bare "/" falls back to startDir.
  if (folder.size() <= 1) folder = startDir;
  if (!folder.endsWith('/')) folder += '/';
  const QString path1 = folder + "CameraConf_800";
  if (!ReplaceFile(path1, result)) {
    Warn(tr("File ") + path1 + tr(" save failed!"));
    // When the new file cannot be saved, the ".old" file stays as it was too.
    return;
  }
  const QString path2 = folder + "CameraConf_800.old";
  // These are the records sent with the matches, cut to the lenses in use: 3 lenses take 96 of the
  // 800 bytes.
  const QByteArray previous(reinterpret_cast<const char*>(confRecords), lensCount * calibration::kRecordSize);
  if (!ReplaceFile(path2, previous)) Warn(tr("File ") + path2 + tr(" save failed!"));
}
