/*
 * Runs the downloader's window: it lists a remote device's panoramas with thumbnails, lists those
 * of a local folder, and copies the chosen ones across. GetSrcList and GetDstList fill the two
 * lists, and Download compares them by name and passes each wanted file to DownloadPano. Network
 * work stays on the window's thread: Wait processes events until a reply ends, so a click on
 * Cancel or a close arrives while another slot is still running. Those events only set cancelFlag
 * and closed, which the waiting loops then notice.
 */
#include "apps/utilities/Drevolt.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegExpValidator>
#include <QRegularExpression>
#include <QSettings>
#include <QSpacerItem>
#include <QTemporaryFile>
#include <QThread>
#include <QVBoxLayout>

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include "apps/shared/RateFloorSetting.h"
#include "apps/shared/LeftOutFile.h"
#include "apps/shared/ReplyLimits.h"
#include "apps/shared/UserDialogs.h"
#include "apps/shared/utilities/PanoFileReader.h"
#include "apps/utilities/DrevoltList.h"
#include "apps/utilities/JpegIcon.h"

namespace {

// Of a file, Qt holds no more than this unread.
constexpr qint64 kReadAheadBytes = 1 << 20;

// Releases a reply with deleteLater and lets that happen now: the waits run
// inside a slot, where deferred deletions would otherwise pile up until the
// slot returns.
struct ReplyRelease {
  void operator()(QNetworkReply* reply) const {
    reply->deleteLater();
    QCoreApplication::sendPostedEvents(reply, QEvent::DeferredDelete);
  }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyRelease>;

// A download's temporary file: "." + the panorama's name + "." + six letters
// or digits (QTemporaryFile's XXXXXX).
bool IsDownloadTemporary(const QString& name) {
  // For ".a.pno.Ab12Cd" the captured name is "a.pno", which must itself pass as a panorama name.
  // The pattern is anchored at both ends, so other hidden files in the user's folder are not
  // matched by a part of their name.
  const QRegularExpressionMatch match =
      QRegularExpression("\\A\\.(.+)\\.[A-Za-z0-9]{6}\\z").match(name);
  return match.hasMatch() && drevolt::IsPlainPanoName(match.captured(1));
}

// Removes the download temporaries an earlier run left in folder: those that
// no running download holds locked.
void RemoveStaleTemporaries(const QString& folder) {
  // Hidden entries must be asked for, as the temporaries begin with a dot.
  const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks);
  for (const QFileInfo& info : files) {
    if (!IsDownloadTemporary(info.fileName())) continue;
    QFile file(info.absoluteFilePath());
    // LOCK_NB makes the attempt fail at once when a running download holds the lock, and that file
    // then stays. Getting the lock shows that no download is writing the file.
    if (file.open(QIODevice::ReadOnly) && flock(file.handle(), LOCK_EX | LOCK_NB) == 0) file.remove();
  }
}

// The mode a new file of the user gets: 0666 less the process's umask, read
// where the kernel shows it (umask() itself would change it for every
// thread while it is read); 0644 where it does not.
mode_t NewFileMode() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, 6, "Umask:") != 0) continue;
    try {
      // The value is octal: a umask of 0022 gives 0644, one of 0027 gives 0640. A value that
      // cannot be parsed ends the search and leaves the fallback.
      return static_cast<mode_t>(0666 & ~std::stoul(line.substr(6), nullptr, 8));
    } catch (const std::exception&) {
      break;
    }
  }
  return 0644;
}

}  // namespace

// Each value missing from the file keeps the default the struct was constructed with, so a missing
// file gives a usable set of settings.
DrevoltSettings DrevoltSettings::Load(const QString& path) {
  DrevoltSettings s;
  QSettings ini(path, QSettings::IniFormat);
  ini.beginGroup("remote");
  s.address = ini.value("address", s.address).toString();
  s.port = ini.value("port", s.port).toInt();
  const int entries = ini.value("maxListEntries", s.maxListEntries).toInt();
  // Zero, a negative number or text that is no number (toInt gives 0) leaves the default in place,
  // so the list limit stays positive.
  if (entries > 0) s.maxListEntries = entries;
  s.rate = ReadRateFloor(ini, "rate_min_bytes", "rate_window_ms");
  return s;
}

void Ui_DrevoltClass::setupUi(QMainWindow* window) {
  if (window->objectName().isEmpty()) window->setObjectName("DrevoltClass");
  window->resize(924, 720);
  window->setMinimumSize(924, 720);
  window->setMaximumSize(924, 1440);
  window->setWindowIcon(QIcon(":/utilities/drevolt.png"));
  auto* central = new QWidget(window);
  central->setObjectName("centralWidget");
  auto* main = new QHBoxLayout(central);
  main->setSpacing(6);
  main->setContentsMargins(11, 11, 11, 11);
  auto* left = new QVBoxLayout();
  left->setSpacing(6);

  addressGroup = new QGroupBox(central);
  auto* addressBox = new QVBoxLayout(addressGroup);
  auto* grid = new QGridLayout();
  grid->setSpacing(6);
  auto* ipLabel = new QLabel(addressGroup);
  ipLabel->setObjectName("ipLabel");
  ipLabel->setMinimumWidth(64);
  grid->addWidget(ipLabel, 1, 0);
  auto* parts = new QHBoxLayout();
  parts->setSpacing(2);
  for (int k = 0; k < 4; ++k) {
    if (k > 0) parts->addWidget(new QLabel(":", addressGroup));
    address[k] = new QLineEdit(addressGroup);
    address[k]->setObjectName(QString("address%1").arg(k));
    // 0 to 254: 255 cannot even be typed.
    address[k]->setValidator(
        new QRegExpValidator(QRegExp("25[0-4]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9]"), address[k]));
    parts->addWidget(address[k]);
  }
  grid->addLayout(parts, 1, 1);
  auto* passwordLabel = new QLabel(addressGroup);
  passwordLabel->setObjectName("passwordLabel");
  passwordLabel->setMinimumWidth(64);
  grid->addWidget(passwordLabel, 2, 0);
  password = new QLineEdit(addressGroup);
  password->setObjectName("password");
  // A validator accepts unfinished input while typing, so a shorter password can stand in the
  // field; GetSrcList therefore checks the length again.
  password->setValidator(new QRegExpValidator(QRegExp("[a-z]{6}"), password));
  grid->addWidget(password, 2, 1);
  addressBox->addLayout(grid);
  refreshButton = new QPushButton(addressGroup);
  refreshButton->setObjectName("refreshButton");
  addressBox->addWidget(refreshButton);
  left->addWidget(addressGroup);

  folderGroup = new QGroupBox(central);
  auto* folderBox = new QVBoxLayout(folderGroup);
  folderButton = new QPushButton(folderGroup);
  folderButton->setObjectName("folderButton");
  folderBox->addWidget(folderButton);
  folderEdit = new QLineEdit(folderGroup);
  folderEdit->setObjectName("folderEdit");
  // Read-only, so the path changes only through GetDstList, which refills the local list along
  // with it.
  folderEdit->setReadOnly(true);
  folderBox->addWidget(folderEdit);
  left->addWidget(folderGroup);

  modeGroup = new QGroupBox(central);
  auto* modeLayout = new QVBoxLayout(modeGroup);
  modeBox = new QComboBox(modeGroup);
  modeBox->setObjectName("modeBox");
  modeLayout->addWidget(modeBox);
  left->addWidget(modeGroup);

  progressBar = new QProgressBar(central);
  progressBar->setObjectName("progressBar");
  progressBar->setValue(0);
  left->addWidget(progressBar);
  auto* buttons = new QHBoxLayout();
  downloadButton = new QPushButton(central);
  downloadButton->setObjectName("downloadButton");
  buttons->addWidget(downloadButton);
  cancelButton = new QPushButton(central);
  cancelButton->setObjectName("cancelButton");
  buttons->addWidget(cancelButton);
  left->addLayout(buttons);
  left->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
  main->addLayout(left);

  // The group and list pointers are taken by reference, so that one lambda can set the members for
  // both the remote and the local side.
  const auto listGroup = [&](QGroupBox*& group, QListWidget*& list, const char* name) {
    group = new QGroupBox(central);
    auto* box = new QVBoxLayout(group);
    list = new QListWidget(group);
    list->setObjectName(name);
    list->setFixedWidth(284);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Several files can be marked at once; Download reads the marks of the remote list in its two
    // "selected" modes.
    list->setSelectionMode(QAbstractItemView::MultiSelection);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setIconSize(QSize(256, 96));
    list->setViewMode(QListView::IconMode);
    box->addWidget(list);
    main->addWidget(group);
  };
  listGroup(remoteGroup, remoteList, "remoteList");
  listGroup(localGroup, localList, "localList");
  window->setCentralWidget(central);
  // Must follow the creation of all widgets, since the texts are set through their pointers and
  // names.
  retranslateUi(window);
}

void Ui_DrevoltClass::retranslateUi(QMainWindow* window) {
  window->setWindowTitle(QCoreApplication::translate("DrevoltClass", "pno文件下载工具"));
  addressGroup->setTitle(QCoreApplication::translate("DrevoltClass", "远程设备地址"));
  // The two labels are not kept as members and are found by the object names given in setupUi. A
  // name changed in only one place would make findChild return null here.
  addressGroup->findChild<QLabel*>("ipLabel")->setText(QCoreApplication::translate("DrevoltClass", "IP地址"));
  addressGroup->findChild<QLabel*>("passwordLabel")->setText(QCoreApplication::translate("DrevoltClass", "密码"));
  refreshButton->setText(QCoreApplication::translate("DrevoltClass", "刷新列表"));
  folderGroup->setTitle(QCoreApplication::translate("DrevoltClass", "本地下载路径"));
  folderButton->setText(QCoreApplication::translate("DrevoltClass", "选择路径"));
  modeGroup->setTitle(QCoreApplication::translate("DrevoltClass", "下载方式"));
  downloadButton->setText(QCoreApplication::translate("DrevoltClass", "开始下载"));
  cancelButton->setText(QCoreApplication::translate("DrevoltClass", "取消下载"));
  remoteGroup->setTitle(QCoreApplication::translate("DrevoltClass", "远程pno文件列表"));
  localGroup->setTitle(QCoreApplication::translate("DrevoltClass", "本地pno文件列表"));
}

Drevolt::Drevolt(QWidget* parent, UserDialogs* d, const DrevoltSettings& s)
    : QMainWindow(parent), dialogs(d ? *d : UserDialogs::System()), settings(s),
      network(new QNetworkAccessManager(this)) {
  ui.setupUi(this);
  // The order is a contract with Download, which reads the mode as the index 0 to 3 and not from
  // the text.
  ui.modeBox->addItems({tr("Download all files and skip local files"), tr("Download all files and overwrite local files"),
                        tr("Download selected files and skip local files"),
                        tr("Download selected files and overwrite local files")});
  const QStringList parts = settings.address.split('.');
  // An address with fewer than four parts is filled up with "0".
  for (int k = 0; k < 4; ++k) ui.address[k]->setText(k < parts.size() ? parts[k] : "0");
  connect(ui.refreshButton, &QPushButton::clicked, this, &Drevolt::GetSrcList);
  connect(ui.folderButton, &QPushButton::clicked, this, &Drevolt::GetDstList);
  connect(ui.downloadButton, &QPushButton::clicked, this, &Drevolt::Download);
  connect(ui.cancelButton, &QPushButton::clicked, this, &Drevolt::Cancel);
}

Drevolt::~Drevolt() = default;

// Both flags are set because a slot may be waiting further up the stack: closed ends its Wait
// without a grace period and silences messages, and cancelFlag stops the loops over the remaining
// files or thumbnails.
void Drevolt::closeEvent(QCloseEvent* event) {
  closed = true;
  cancelFlag = true;
  QMainWindow::closeEvent(event);
}

// Reads the fields at the moment of the call, so each request uses what they show then. The
// password is the first segment of the path.
QString Drevolt::Base() const {
  QStringList parts;
  for (QLineEdit* edit : ui.address) parts << edit->text();
  return "http://" + parts.join('.') + ":" + QString::number(settings.port) + "/" + ui.password->text();
}

// After the window is closed a waiting slot may still run to its end, and its failure should not
// open a dialog.
void Drevolt::Warn(const QString& title, const QString& text) {
  if (closed) return;
  dialogs.Message(this, QMessageBox::Warning, title, text, QMessageBox::Ok, QMessageBox::Ok);
}

void Drevolt::Inform(const QString& title, const QString& text) {
  if (closed) return;
  dialogs.Information(this, title, text);
}

// Returns at once with the request still running. The caller owns the reply, holds it in a
// ReplyPtr and passes it to Wait.
QNetworkReply* Drevolt::Get(const QString& path, const replylimits::Bounds& bounds) {
  // One path segment, its bytes as the list gave them, every byte with a
  // meaning in a URL ("#", "?", "%", a space) escaped.
  const QUrl url(Base() + "/" + QString::fromLatin1(path.toLatin1().toPercentEncoding()));
  QNetworkReply* reply = network->get(QNetworkRequest(url));
  replylimits::Watch(reply, bounds);
  return reply;
}

// Waits for the reply while keeping the window alive. A silenceMs of 0 sets no limit on pauses. A
// cancelGraceMs of 0 gives up as soon as cancelFlag is seen, a positive one lets the transfer run
// on for that long, and a negative one ignores the flag.
Drevolt::WaitEnd Drevolt::Wait(QNetworkReply* reply, int silenceMs, int cancelGraceMs) {
  QElapsedTimer since, cancelled;
  since.start();
  // The progress lambda refers to the local timer, while the reply lives on after this function.
  // Disconnecting in a destructor covers every return, so no later signal can reach a timer that
  // is gone.
  struct Connection {
    QMetaObject::Connection c;
    ~Connection() { QObject::disconnect(c); }
  } silence;
  if (silenceMs > 0)
    silence.c = connect(reply, &QNetworkReply::downloadProgress, this, [&since](qint64, qint64) { since.restart(); });
  while (!reply->isFinished()) {
    if (silenceMs > 0 && since.elapsed() > silenceMs) {
      reply->abort();
      return WaitEnd::kFailed;
    }
    // Started only once, at the first sight of the flag, so further clicks do not extend the grace
    // period. With 3000 ms, a transfer that finishes 2 s after the click still counts as done.
    if (cancelGraceMs >= 0 && cancelFlag && !cancelled.isValid()) cancelled.start();
    if (closed || (cancelled.isValid() && cancelled.elapsed() >= cancelGraceMs)) {
      replylimits::Cancel(reply);
      return WaitEnd::kCancelled;
    }
    // Network data, clicks and repaints are delivered here; without this call the reply would
    // never finish. The short sleep keeps the loop from taking a whole processor core.
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  return reply->error() == QNetworkReply::NoError ? WaitEnd::kDone : WaitEnd::kFailed;
}

void Drevolt::SetBusy(bool busy) {
  // The Cancel button is left out on purpose: it has to stay usable during a download.
  for (QWidget* w : {static_cast<QWidget*>(ui.addressGroup), static_cast<QWidget*>(ui.folderGroup),
                     static_cast<QWidget*>(ui.modeGroup), static_cast<QWidget*>(ui.downloadButton)})
    w->setEnabled(!busy);
}

void Drevolt::GetSrcList() {
  if (ui.password->text().size() != 6) {
    Warn(tr("Refresh List"), tr("Please enter the 6-digit password displayed on the remote device!"));
    return;
  }
  // Cancel ends a refresh at once: the list request, or the thumbnails on
  // their way (the items before them stay listed).
  cancelFlag = false;
  replylimits::Bounds bounds;
  bounds.maxBytes = drevolt::kMaxListBytes;
  bounds.timeoutMs = settings.listTimeoutMs;
  bounds.rate = settings.rate;
  ReplyPtr reply(Get("pano_list.txt", bounds));
  const WaitEnd end = Wait(reply.get(), 0, 0);
  if (end != WaitEnd::kDone) {
    // A cancelled request ends without a message, since the user asked for it.
    if (end == WaitEnd::kFailed) Warn(tr("Refresh List"), tr("Connection to remote device failed!"));
    cancelFlag = false;
    return;
  }
  const QStringList lines = drevolt::ListLines(reply->readAll());
  // Released before the thumbnails are fetched, so the list's reply is not held through all those
  // waits.
  reply.reset();
  QList<QPair<QString, QString>> entries;
  for (const QString& line : lines) {
    // The limit counts accepted entries; lines that do not parse are skipped and use none of it.
    if (entries.size() >= settings.maxListEntries) break;
    QString identifier, name;
    if (drevolt::ParseListLine(line, &identifier, &name)) entries.append({identifier, name});
  }
  // Cleared only after the new list has arrived, so a failed or cancelled request leaves the old
  // one on show.
  ui.remoteList->clear();
  GetSrcThumbs(entries);
  cancelFlag = false;
}

QNetworkReply* Drevolt::GetSrcThumb(const QString& identifier) {
  replylimits::Bounds bounds;
  bounds.maxBytes = drevolt::kMaxThumbBytes;
  bounds.timeoutMs = settings.thumbTimeoutMs;
  bounds.rate = settings.rate;
  return Get(identifier + "_0_0_0.jpg", bounds);
}

// Keeps up to kThumbRequests requests running but takes the replies in list order, whichever
// finishes first. Were the limit 4, the first round would send entries 0 to 3 and wait for 0; the
// second would send entry 4 and wait for 1. Near the end no new ones are sent and the queue
// drains.
bool Drevolt::GetSrcThumbs(const QList<QPair<QString, QString>>& entries) {
  // The requests on their way: those of entries next, next + 1, ...
  std::deque<ReplyPtr> pending;
  for (int next = 0; next < entries.size(); ++next) {
    while (static_cast<int>(pending.size()) < kThumbRequests &&
           next + static_cast<int>(pending.size()) < entries.size())
      pending.emplace_back(GetSrcThumb(entries[next + static_cast<int>(pending.size())].first));
    // The front belongs to entry next, because each round removes exactly one reply and the refill
    // continues behind those still queued.
    ReplyPtr reply = std::move(pending.front());
    pending.pop_front();
    // Wait returns kDone for a reply that has already finished without looking at the flag, so a
    // cancel is checked here first.
    const WaitEnd end = cancelFlag ? WaitEnd::kCancelled : Wait(reply.get(), 0, 0);
    if (end != WaitEnd::kDone) {
      // The later requests are aborted before any message is shown.
      for (ReplyPtr& later : pending) later->abort();
      pending.clear();
      if (end == WaitEnd::kFailed) Warn(tr("Refresh List"), tr("Connection to remote device failed!"));
      return false;
    }
    const QImage thumb = drevolt::Thumbnail(reply->readAll());
    reply.reset();
    // An entry whose picture cannot be decoded is left out of the list, and so cannot be
    // downloaded, but the rest go on. The item's text is the file name that Download requests
    // later.
    if (!thumb.isNull()) ui.remoteList->addItem(new QListWidgetItem(jpegicon::Make(thumb), entries[next].second));
  }
  return true;
}

void Drevolt::GetDstList() {
  const QStringList chosen = dialogs.Files(this, QFileDialog::Directory, tr("Select Local Download Directory"),
                                           lastDir, QString());
  const QString folder = chosen.isEmpty() ? QString() : chosen.front();
  // Covers a dismissed dialog (empty) and the root folder "/". Download applies the same length
  // test to the field.
  if (folder.size() < 2) return;
  ui.folderEdit->setText(folder);
  ui.localList->clear();
  // One reader serves the whole folder; GetDstThumb opens each file with it in turn.
  utilities::PanoFileReader reader;
  const QFileInfoList files = QDir(folder).entryInfoList(QDir::Files, QDir::Name);
  for (const QFileInfo& file : files)
    if (file.suffix().compare("pno", Qt::CaseInsensitive) == 0) GetDstThumb(file.absoluteFilePath(), reader);
}

bool Drevolt::GetDstThumb(const QString& path, utilities::PanoFileReader& reader) {
  const int slash = path.lastIndexOf('/');
  if (slash < 0) return false;
  const QString name = path.mid(slash + 1);
  // A file that does not open as a panorama is reported and left out of the local list; the caller
  // goes on with the next.
  if (const int code = reader.OpenPanoFile(QFile::encodeName(path).constData()); code != 0) {
    ReportLeftOut(QFile::encodeName(path).toStdString(), PanoRefusal(code));
    return false;
  }
  int32_t size = 0;
  // The tile comes from new[] and belongs to this function, hence the array form of the pointer. A
  // null tile or size 0 ends as a null picture below.
  std::unique_ptr<unsigned char[]> tile(reader.GetJpgDataBuf(&size, 0, 0, 0));
  const QImage thumb = tile && size > 0
                           ? drevolt::Thumbnail(QByteArray(reinterpret_cast<const char*>(tile.get()), size))
                           : QImage();
  if (thumb.isNull()) {
    ReportLeftOut(QFile::encodeName(path).toStdString(), "its top tile cannot be read as a picture");
    return false;
  }
  ui.localList->addItem(new QListWidgetItem(QIcon(QPixmap::fromImage(thumb)), name));
  return true;
}

void Drevolt::Download() {
  ui.progressBar->setValue(0);
  QApplication::processEvents();
  if (ui.folderEdit->text().size() < 2) {
    Warn(tr("Download pno Files"), tr("Please select the local download directory first!"));
    return;
  }
  if (ui.remoteList->count() == 0) {
    Warn(tr("Download pno Files"), tr("Remote pno file list is empty!"));
    return;
  }
  cancelFlag = false;
  SetBusy(true);
  RemoveStaleTemporaries(ui.folderEdit->text());
  const int mode = ui.modeBox->currentIndex();
  // Even modes skip what is held locally, and modes 2 and 3 look at the selection: mode 2 does
  // both, mode 1 neither.
  const bool selectedOnly = mode == 2 || mode == 3, skipLocal = mode == 0 || mode == 2;
  QStringList names;
  for (int k = 0; k < ui.remoteList->count(); ++k) {
    QListWidgetItem* item = ui.remoteList->item(k);
    if (selectedOnly && !item->isSelected()) continue;
    // The comparison is with the names in the local list, not with the folder. A local file that
    // was left out as unreadable therefore does not count as held and is fetched again.
    if (skipLocal && !ui.localList->findItems(item->text(), Qt::MatchExactly).isEmpty()) continue;
    names << item->text();
  }
  // DownloadPano selects each finished file, so after the run the selection shows what this batch
  // brought.
  ui.localList->clearSelection();
  if (names.isEmpty()) {
    SetBusy(false);
    // The first text is for a "selected" mode with no selection at all; a selection whose files
    // are all held already gets the second.
    Inform(tr("Download pno Files"), selectedOnly && ui.remoteList->selectedItems().isEmpty()
                                         ? tr("Nothing to download: no file of the remote list is selected.")
                                         : tr("Nothing to download: the local folder holds every file already."));
    return;
  }
  {
    utilities::PanoFileReader reader;
    int done = 0;
    for (const QString& name : names) {
      if (cancelFlag) break;
      // The first failure ends the batch, and DownloadPano has already shown its message. Files
      // finished before it stay.
      if (!DownloadPano(name, reader)) break;
      ++done;
      // Counts files, not bytes, in whole percent: of three files the bar shows 33, 66 and 100.
      ui.progressBar->setValue(100 * done / names.size());
      QApplication::processEvents();
    }
  }
  cancelFlag = false;
  SetBusy(false);
}

// Returns true once the file stands under its final name, and false on failure or cancel, which
// stops Download's loop. The same reader checks the temporary file and later reads the thumbnail.
bool Drevolt::DownloadPano(const QString& name, utilities::PanoFileReader& reader) {
  QString folder = ui.folderEdit->text();
  if (!folder.endsWith('/')) folder += '/';
  const QString path = folder + name;
  replylimits::Bounds bounds;
  bounds.maxBytes = settings.fileMaxBytes;
  bounds.rate = settings.rate;
  bounds.readAheadBytes = kReadAheadBytes;
  ReplyPtr reply(Get(name, bounds));
  // The body streams into a hidden temporary file beside the target, which
  // takes its place only when the whole file arrived and opens as a
  // panorama: a failed download leaves no part, and an older local file
  // stays until then. The file is locked while it is written, so that the
  // clean-up of another window's download leaves it alone, and removed
  // before any message is shown.
  QTemporaryFile file(folder + "." + name + ".XXXXXX");
  // Aborts the transfer first, so that no data keeps arriving while the message is open. It
  // returns false so that a caller can return its result directly.
  const auto fail = [&](const QString& text) {
    reply->abort();
    // A temporary that was never made has no name to remove.
    if (!file.fileName().isEmpty()) file.remove();
    Warn(tr("Download pno Files"), text);
    return false;
  };
  // The message's own words, then where and why.
  const auto writeFailed = [&](const QString& where, const QString& cause) {
    return fail(tr("Local file write failed!") + "\n" + where + ": " + cause);
  };
  if (!file.open()) return writeFailed(ui.folderEdit->text(), file.errorString());
  if (flock(file.handle(), LOCK_EX | LOCK_NB) != 0)
    return writeFailed(file.fileName(), QString::fromLocal8Bit(std::strerror(errno)));
  QString writeError;  // the first failed write's cause
  // Runs for each portion that arrives and once more at the end. After a failed write the bytes
  // are still read but dropped, and the first cause is kept; the abort makes Wait return early.
  const auto take = [&] {
    const QByteArray bytes = reply->readAll();
    if (writeError.isEmpty() && file.write(bytes) != bytes.size()) {
      writeError = file.errorString();
      reply->abort();
    }
  };
  const QMetaObject::Connection taking = connect(reply.get(), &QNetworkReply::readyRead, this, take);
  const WaitEnd end = Wait(reply.get(), settings.fileSilenceMs, settings.cancelGraceMs);
  // From here on the function reads the reply itself, and a later signal must not write into a
  // file that is being checked or moved.
  disconnect(taking);
  // Picks up bytes that were still unread when the reply finished.
  if (end == WaitEnd::kDone) take();
  // The reader opens the file by name, so bytes still in Qt's buffer would be missing for it. A
  // full disk can also show up only at this point.
  if (writeError.isEmpty() && !file.flush()) writeError = file.errorString();
  // Tested before the result of the wait: a failed write aborts the reply, which would otherwise
  // be reported as a lost connection.
  if (!writeError.isEmpty()) return writeFailed(path, writeError);
  // No message for a cancel. The temporary removes itself when file goes out of scope, and the
  // reply is released likewise.
  if (end == WaitEnd::kCancelled) return false;
  if (end != WaitEnd::kDone || reader.OpenPanoFile(QFile::encodeName(file.fileName()).constData()) != 0)
    return fail(tr("Connection to remote device failed!"));
  // The temporary is the owner's alone; the panorama is a file like any
  // other the user makes.
  if (fchmod(file.handle(), NewFileMode()) != 0) return writeFailed(path, QString::fromLocal8Bit(std::strerror(errno)));
  // Source and target are in the same folder, so the rename replaces an older file in one step,
  // and the name never stands for a half-written panorama.
  std::error_code error;
  std::filesystem::rename(std::filesystem::u8path(file.fileName().toStdString()),
                          std::filesystem::u8path(path.toStdString()), error);
  if (error) return writeFailed(path, QString::fromLocal8Bit(error.message().c_str()));
  // The temporary name no longer exists after the rename, so the destructor has nothing to remove.
  file.setAutoRemove(false);
  // An overwritten file is listed once, as the new one.
  for (QListWidgetItem* listed : ui.localList->findItems(name, Qt::MatchExactly)) delete listed;
  // The Select flag adds the row to the selection without clearing the others. If the thumbnail
  // fails the file is merely not listed; the download still counts as done.
  if (GetDstThumb(path, reader)) ui.localList->setCurrentRow(ui.localList->count() - 1, QItemSelectionModel::Select);
  return true;
}

// Only raises the flag, as it usually runs from the event processing inside Wait, below the slot
// it is meant to stop. Download and GetSrcList lower it when they start.
void Drevolt::Cancel() { cancelFlag = true; }
