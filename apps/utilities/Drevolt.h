// Drevolt: copies finished panoramas from a computer running Miravo to a
// local folder, over Miravo's local API: the remote list with thumbnails,
// the local folder's panoramas beside it, and downloads of all or the
// selected files, skipping or overwriting local files of the same name.
#pragma once

#include <QList>
#include <QMainWindow>
#include <QPair>
#include <QtGlobal>
#include <QString>

#include "apps/shared/RateWindow.h"

class QCloseEvent;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QListWidget;
class QNetworkAccessManager;
class QNetworkReply;
class QProgressBar;
class QPushButton;
class UserDialogs;

namespace utilities {
class PanoFileReader;
}
namespace replylimits {
struct Bounds;
}

// What the program reads from "Drevolt.ini" in its folder (group "remote").
struct DrevoltSettings {
  QString address = "192.168.1.100";  // shown in the address fields at start
  int port = 8081;                    // Miravo's listener
  int listTimeoutMs = 5000;   // the whole list reply
  int thumbTimeoutMs = 2000;  // the whole thumbnail reply
  RateFloor rate;  // every reply: fewer bytes over the window fail it
  qint64 fileMaxBytes = 268435456;  // the largest container the panorama reader opens
  int fileSilenceMs = 20000;  // a file fails when no byte arrives for this long
  int cancelGraceMs = 500;    // a file still arriving this long after Cancel is given up
  // The most panoramas a list shows. A camera's capture list holds 65,520
  // bytes of names of at least 23 characters and CR LF: 2,620 captures,
  // each stitched into one panorama.
  int maxListEntries = 2620;

  static DrevoltSettings Load(const QString& path);
};

class Ui_DrevoltClass {
public:
  QGroupBox* addressGroup = nullptr;
  QLineEdit* address[4] = {};
  QLineEdit* password = nullptr;
  QPushButton* refreshButton = nullptr;
  QGroupBox* folderGroup = nullptr;
  QPushButton* folderButton = nullptr;
  QLineEdit* folderEdit = nullptr;
  QGroupBox* modeGroup = nullptr;
  QComboBox* modeBox = nullptr;
  QProgressBar* progressBar = nullptr;
  QPushButton* downloadButton = nullptr;
  QPushButton* cancelButton = nullptr;
  QGroupBox* remoteGroup = nullptr;
  QListWidget* remoteList = nullptr;
  QGroupBox* localGroup = nullptr;
  QListWidget* localList = nullptr;

  void setupUi(QMainWindow* window);
  void retranslateUi(QMainWindow* window);
};

class Drevolt : public QMainWindow {
  Q_OBJECT

public:
  explicit Drevolt(QWidget* parent = nullptr, UserDialogs* dialogs = nullptr,
                   const DrevoltSettings& settings = DrevoltSettings());
  ~Drevolt() override;

  // Thumbnail requests outstanding at once while a list is built.
  static constexpr int kThumbRequests = 4;

  bool GetDstThumb(const QString& path, utilities::PanoFileReader& reader);
  bool DownloadPano(const QString& name, utilities::PanoFileReader& reader);

  Ui_DrevoltClass ui;
  QString lastDir;

public slots:
  void GetSrcList();
  void GetDstList();
  void Download();
  void Cancel();

protected:
  // A closed window ends what it is waiting for at once, shows no more
  // messages and leaves no temporary file.
  void closeEvent(QCloseEvent* event) override;

private:
  QString Base() const;
  enum class WaitEnd { kDone, kFailed, kCancelled };
  // Sends a GET for the path below the base (one segment, escaped), its
  // reply bounded by bounds.
  QNetworkReply* Get(const QString& path, const replylimits::Bounds& bounds);
  // The thumbnail request of a listed panorama.
  QNetworkReply* GetSrcThumb(const QString& identifier);
  // Adds the remote list's items for the listed panoramas (identifier,
  // name), kThumbRequests thumbnails on their way at a time, in list order;
  // false when a thumbnail failed (the warning shown) or the build was
  // cancelled.
  bool GetSrcThumbs(const QList<QPair<QString, QString>>& entries);
  // Waits for the reply, processing events: kFailed (the request aborted)
  // when it failed, passed its bounds or brought no byte for silenceMs
  // (0: no such limit); kCancelled (aborted) when it had not finished
  // cancelGraceMs after Cancel (< 0: Cancel is not waited on), and at once
  // when the window closed.
  WaitEnd Wait(QNetworkReply* reply, int silenceMs, int cancelGraceMs);
  void Warn(const QString& title, const QString& text);
  void Inform(const QString& title, const QString& text);
  void SetBusy(bool busy);

  UserDialogs& dialogs;
  DrevoltSettings settings;
  QNetworkAccessManager* network = nullptr;
  bool cancelFlag = false;
  bool closed = false;
};
