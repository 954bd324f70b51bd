// The tour editor's main window: the form, the tour document it edits, the
// full images its views show, the marker pictures, the folders it works in
// and the upload state. The slots are the commands of its menus and
// controls; the views call back through HotSpotOwner. Every dialog goes
// through a UserDialogs (the real modal dialogs unless a test hands its own).
#pragma once

#include <QImage>
#include <QList>
#include <QMainWindow>
#include <QPair>
#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>

#include "apps/quillane/HotSpotOwner.h"
#include "apps/quillane/QuillanePCForm.h"
#include "apps/quillane/TourDocument.h"
#include "apps/quillane/UploadReply.h"
#include "apps/quillane/UploadSettings.h"
#include "apps/quillane/ViewerLauncher.h"

class QCloseEvent;
class QFile;
class QNetworkAccessManager;
class QNetworkReply;
class UploadManager;
class PanoMatchEditor;

class QuillanePC : public QMainWindow, public HotSpotOwner {
  Q_OBJECT

public:
  explicit QuillanePC(QWidget* parent = nullptr, UserDialogs* dialogs = nullptr);
  ~QuillanePC() override;

  // Stores the four folders and paths (each ending in "/", the viewer a
  // program path), opens the linking library on workDir and starts an
  // empty tour.
  void Init(QString& appDir, QString& workDir, QString& outDir, QString& viewerPath);
  // Empties the tour document, the views and the work folder's work files.
  void Clear();
  void SetHasChanged() override;

  void UpdatePanoList();
  // Paints the panorama of a .pno into image (8192 or 4096 wide), tile
  // column 0 at the right edge; false when the file does not open.
  bool UpdateFullImage(QImage& image, QString& path);
  // The tour file code's failure boxes; both return false.
  bool OpenFileFailed(QFile& file, QString& name);
  bool WriteFileFailed(QFile& file, QString& name);
  // The text after the last "/" of path, empty without one.
  static QString GetMainName(const QString& path);
  // A resource picture with red and blue swapped: its bytes are R, G, B, A
  // in memory, the order the views upload. A missing picture stays empty.
  static QImage MarkerPicture(const char* name);

  // The photo and text hot spots of the selected panorama.
  void SelCurrentPhoto(int row) override;
  void SelCurrentInfo(int row) override;
  void UpdateTablePhoto();
  void UpdateTableInfo();
  void UpdateCurPhoto();
  void UpdateCurInfo();

  // The linking library's state copied into the tour: node poses and plan
  // images into the panoramas, matches into the links (the link views are
  // cleared first), the newest plan picture and point-cloud work file of the
  // work folder into their views (lidar tours only).
  void LoadPanoList();
  void LoadLinkList();
  void LoadNewPlan();
  void LoadNewPntCloud();
  // The manual-link dialog gave the library a link: everything reloaded.
  void FinishAddLink();
  // The navigation map's results handed to the output folder: the point
  // lists and binaries moved, the plan pictures copied, the poses of every
  // node written as a CSV table.
  void OutputPlanAndPntCloud();
  void OutputPanoInfoCSV();
  // The arguments of the linking library's point-cloud merge.
  struct MergeArguments {
    int indoor = 0, cloudFiles = 0, writeConcise = 1, density = 0, cloud3D = 0;
  };

  // Gives the windows back after an upload: the main window, the upload
  // dialog (its bar at 0) and the manual-link dialog.
  void EnableUI();
  // Returns once ms milliseconds have passed, processing events meanwhile,
  // or at once when the window closed.
  void Waitms(int ms);

  // The tour file: OpenRoamFile reads one into the emptied tour and gives
  // its panoramas and links to the linking library as they were saved;
  // SaveRoamFile writes the tour to path. Each reports its own failures.
  bool OpenRoamFile(QString& path);
  bool SaveRoamFile(QString& path);

protected:
  // Asks about unsaved changes first; Cancel keeps the window open. Once
  // closed, an upload under way sends nothing more and shows no message.
  void closeEvent(QCloseEvent* event) override;

public slots:
  void NewRoam();
  void OpenRoam();
  void SaveRoam();
  void SaveAsRoam();
  void Quit();
  void Preview();
  void UploadConfigure();
  void Upload();
  void ReplyFinished(QNetworkReply* reply);
  void AddPano();
  void DelPano();
  void SelPano(int row);
  void AutoGenLink();
  void AddLink();
  void DelLink();
  void GenMap();
  void SelLink(int row, int column);
  void AddPhoto();
  void DelPhoto();
  void AddInfo();
  void DelInfo();
  void EditPhotoCaption(const QString& text);
  void EditPhotoSrc();
  void EditInfoCaption(const QString& text);
  void EditInfoContent();
  void SelPhoto(int row, int column, int previousRow, int previousColumn);
  void SelInfo(int row, int column, int previousRow, int previousColumn);

private:
  friend struct QuillanePCTestAccess;

  // The marker pictures, in resource order.
  enum Marker { kLinkPhoto1, kLinkPhoto2, kLinkInfo1, kLinkInfo2, kLinkNeighborB2, kBoxSel1, kBoxSel2, kDelete1,
                kMarkerCount };

  void UpdateLinkList();
  // The five arguments of the point-cloud merge, from the map options.
  MergeArguments MapMergeArguments() const;
  // The panorama at the current row of listPano, or null.
  TagPanoItem* SelectedPano();
  // The selected hot spot of the selected panorama, or null.
  TagLinkPhoto* SelectedPhoto();
  TagLinkInfo* SelectedInfo();

  // The upload chain's requests, one outstanding at a time.
  void GetPanoList(int afterUpload);
  void UploadPano();
  void CreateAlbum();
  void SetAlbumPanoLocation();
  void SetAlbumPanoLinkTags();
  // The request of the current panorama (uploadStep) with its album and its
  // body; the controls back when the step is past the panoramas.
  void SendForPanorama(UploadRequest request, QByteArray (*body)(const TagPanoItem&));
  void AddPanoLink();
  void UploadLinkModel();
  void UploadLinkPhoto();
  void AfterLastLink();
  void CompleteUpload();
  using QueryItems = QList<QPair<QString, QString>>;
  void Send(const QString& path, const QueryItems& query, const QByteArray* body);
  // An information box (or a warning) titled "Upload File".
  void UploadMessage(const QString& text, bool warning = false);
  void SetUploadProgress(int value);
  // Reads a whole file to send; a message and EnableUI when it does not open.
  bool ReadUploadFile(const QString& path, QByteArray* bytes);

  // The question about unsaved changes that New, Open and closing ask:
  // true when the command goes on (No, or Yes and the tour was saved).
  bool AskToSaveChanges(const QString& title);
  // Save: true when the tour was written; false when the save dialog was
  // cancelled or the write failed.
  bool SaveTour();
  // The warning of a tour file that was not saved, naming it, and after it
  // the source file that could not be read when that was the cause.
  void SaveFailedMessage(const QString& name, const QString& unreadable = QString());

  Ui_QuillanePCClass ui;
  UserDialogs& dialogs_;
  UploadManager* uploadManager = nullptr;
  bool closed = false;
  ViewerLauncher* viewerLauncher = &ViewerLauncher::System();
  PanoMatchEditor* panoMatchEditor = nullptr;
  QNetworkAccessManager* networkManager = nullptr;
  UploadSettings uploadSettings;
  QString uploadBase;  // scheme, host and port the requests go to
  QString uploadToken, albumName, albumId;
  QStringList linkModelFiles, linkPhotoFiles;
  QString appDir, workDir, outDir, viewerPath;
  QString roaPath;
  QImage panoImage, linkImage0, linkImage1;
  QImage photoImage, planImage;
  std::array<QImage, kMarkerCount> markerImages;
  TourDocument doc_;
  int32_t uploadStep = 0;
  int32_t afterUpload = 0;
  int32_t listRequeries = 0;  // one-second re-queries for the current panorama
};
