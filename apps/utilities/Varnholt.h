// Varnholt: recalibrates a camera's lenses. The user lists captures of a
// calibration scene, types the account of the maker's calibration service
// and starts: the tool logs in, matches neighbouring lens images of every
// capture with the matching library, sends the matches with the camera's
// present lens records, waits for the service's result and saves it as the
// camera calibration file "CameraConf_800" beside the previous records
// ("CameraConf_800.old"). Everything runs on the GUI thread; the long steps
// process events.
#pragma once

#include <QByteArray>
#include <QMainWindow>
#include <QString>
#include <QUrl>

#include <functional>

#include "apps/shared/RateWindow.h"

class QCloseEvent;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QNetworkAccessManager;
class QNetworkReply;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class UserDialogs;

// What the program reads from "Varnholt.ini" in its folder (group "service").
struct VarnholtSettings {
  QString serviceAddress = "https://calibration.torvan.example";  // the calibration service
  QString helpAddress = "https://www.torvan.example/help";        // folder of the help pages
  int resultWaitMs = 10000;     // before each get_cam_conf request
  int requestTimeoutMs = 30000;  // a request without any data for this long fails
  RateFloor rate;                // so does one that moves fewer bytes over the window

  static VarnholtSettings Load(const QString& path);
};

class Ui_VarnholtClass {
public:
  QWidget* centralWidget = nullptr;
  QVBoxLayout* verticalLayout_2 = nullptr;
  QVBoxLayout* verticalLayout = nullptr;
  QListWidget* listOri = nullptr;
  QHBoxLayout* horizontalLayout = nullptr;
  QLabel* labelAccount = nullptr;
  QLineEdit* lineAccount = nullptr;
  QLabel* labelPw = nullptr;
  QLineEdit* linePw = nullptr;
  QPushButton* buttonAddOri = nullptr;
  QPushButton* buttonDelOri = nullptr;
  QPushButton* buttonStartCalib = nullptr;
  QProgressBar* progressCalib = nullptr;
  QPushButton* buttonHelp = nullptr;

  void setupUi(QMainWindow* window);
  void retranslateUi(QMainWindow* window);
};

class Varnholt : public QMainWindow {
  Q_OBJECT

public:
  static constexpr int kImageWidth = 3264, kImageHeight = 2448;  // full-size lens images
  static constexpr int kMaxRecordBytes = 800;
  // The service's replies: short texts (a result is under 2 KB of Base64).
  static constexpr qint64 kMaxReplyBytes = 65536;

  explicit Varnholt(QWidget* parent = nullptr, UserDialogs* dialogs = nullptr,
                    const VarnholtSettings& settings = VarnholtSettings());
  ~Varnholt() override;

  void Init(const QString& folder, int english);

  void Calibrate();
  // The match text of one capture ("" when it cannot be read or gives no
  // match); with first set, the capture's lens records go to confRecords.
  virtual QString FeatureMatch(const QByteArray& path, bool first);
  // Decodes a JPEG of exactly kImageWidth x kImageHeight into 3-byte
  // blue, green, red pixels; false for any other size or a failure.
  bool LoadJPGBuf(unsigned char* destination, const unsigned char* data, int size, bool bottomUp);
  static void GrayFromJpg(unsigned char* destination, const unsigned char* source, int width, int height);
  // Waits while processing events; ends at once when the window closed.
  void Waitms(int ms);
  void GetCameraConf();

  // The base address every request goes to (HTTPS unless on loopback).
  QString BaseAddress() const { return base; }

  Ui_VarnholtClass ui;
  QString startDir;
  int isEnglish = 1;
  QString token;
  QString taskId;
  unsigned char confRecords[kMaxRecordBytes] = {};
  int lensCount = 0;
  // Opens the help page; the desktop's browser unless a test replaces it.
  std::function<void(const QUrl&)> openPage;

public slots:
  void AddOri();
  void DelOri();
  void Help();
  void Start();
  void ReplyFinished(QNetworkReply* reply);

protected:
  // A closed window ends its waits and its run, sends no further request
  // and shows no further message.
  void closeEvent(QCloseEvent* event) override;

private:
  QNetworkReply* Send(const QString& path, const QList<QPair<QString, QString>>& query, const QByteArray* body);
  void ResetControls();
  void Inform(const QString& text);
  void Warn(const QString& text);
  void AccessError(QNetworkReply* reply, int status);
  void SaveFiles(const QByteArray& body);
  // Writes bytes as path, the previous file kept as path + ".bak"; false
  // (the folder unchanged) when the new file cannot be written whole.
  static bool ReplaceFile(const QString& path, const QByteArray& bytes);

  UserDialogs& dialogs;
  VarnholtSettings settings;
  QString base;
  QNetworkAccessManager* network = nullptr;
  bool closed = false;
};
