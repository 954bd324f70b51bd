// The editor window's tour lifecycle and panoramas: starting, emptying and
// ending a tour, adding, removing and selecting panoramas, the panorama
// list with the enabling of the editing controls, and the painting of a
// whole panorama into an image.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QIcon>
#include <QListWidget>
#include <QNetworkAccessManager>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <memory>

#include "apps/quillane/HotSpotWidget.h"
#include "apps/quillane/PanoThumbnail.h"
#include "apps/quillane/PicWidget.h"
#include "apps/quillane/PntCloudWidget.h"
#include "apps/quillane/QuillanePC.h"
#include "apps/shared/LeftOutFile.h"
#include "apps/shared/PanoFileReader.h"
#include "apps/shared/UserDialogs.h"
#include "libs/tessaro/Tessaro.h"

namespace {

constexpr int kTileSize = 256;

// A path as the reader and the linking library take it: in the local 8-bit
// encoding of file names.
QByteArray LocalPath(const QString& path) { return QFile::encodeName(path); }

}  // namespace

void QuillanePC::Init(QString& appDir, QString& workDir, QString& outDir, QString& viewerPath) {
  this->appDir = appDir;
  this->workDir = workDir;
  this->outDir = outDir;
  this->viewerPath = viewerPath;
  uploadSettings = UploadSettings::Load(appDir + kUploadSettingsFile);
  TessaroInit(LocalPath(workDir).constData(), 0);
  NewRoam();
}

QuillanePC::~QuillanePC() {
  // A request still outstanding is aborted with the network manager; its
  // finished signal must not reach a window half destroyed.
  networkManager->disconnect(this);
  Clear();
  TessaroClean();
  // The upload and manual-link dialogs are children of the window and go
  // with it.
}

void QuillanePC::Clear() {
  uploadToken.clear();
  albumName.clear();
  albumId.clear();
  linkModelFiles.clear();
  linkPhotoFiles.clear();
  roaPath.clear();
  uploadStep = 0;
  afterUpload = 0;
  // The document's own reset also takes hasChanged, linkStage and
  // lidarMode back; the entry panorama index stays.
  const int32_t entryIndex = doc_.entryIndex;
  doc_.Clear();
  doc_.entryIndex = entryIndex;
  TessaroReset();
  ui.progressAuto->setValue(0);
  linkImage0.fill(Qt::white);
  linkImage1.fill(Qt::white);
  ui.widgetPhoto->Clear();
  ui.widgetLink0->Clear();
  ui.widgetLink1->Clear();
  ui.widgetPlan->Clear();
  ui.widgetPntCloud->Clear();

  // Without a work folder there is nothing of ours to delete (an empty
  // folder name would mean the current folder).
  if (workDir.isEmpty()) return;
  static const QStringList kWorkSuffixes = {".jpg", ".pno", ".dat", ".png", ".cld", ".pts", ".tmp", ".bin"};
  QDir folder(workDir);
  for (const QFileInfo& file : folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot))
    if (kWorkSuffixes.contains(file.fileName().right(4), Qt::CaseSensitive)) QFile::remove(file.filePath());
  QFile::remove(workDir + "Preview/tmp.roa");
}

void QuillanePC::AddPano() {
  const QStringList paths = dialogs_.OpenFiles(this, tr("Select the pno file (multiple selection is supported)"),
                                               appDir, tr("pno File(*.pno)"));
  if (paths.isEmpty()) return;
  int lidarConflict = 0;  // 1: a file without lidar data dropped, 2: one with
  QString nameClash;
  {
    PanoFileReader reader;
    for (const QString& path : paths) {
      if (const int code = reader.OpenPanoFile(LocalPath(path).constData()); code != 0) {
        ReportLeftOut(LocalPath(path).toStdString(), PanoRefusal(code));
        continue;
      }
      const uint64_t id = reader.GetPanoID();
      if (doc_.FindPanorama(id) >= 0) continue;
      // The tour file stores each panorama under its file name: a second
      // file of the same name would replace the first when the tour opens.
      const QString fileName = GetMainName(path);
      const bool clash = std::any_of(doc_.panoItems().begin(), doc_.panoItems().end(),
                                     [&](const auto& item) { return GetMainName(item->path) == fileName; });
      if (clash) {
        nameClash = fileName;
        continue;
      }
      auto item = std::make_unique<TagPanoItem>();
      item->id = id;
      item->fileInfo = reader.GetPanoramaFileInfo();
      item->lidar = reader.IsLidar();
      reader.GetPlanCenter(&item->plan_center_x, &item->plan_center_y);
      item->base_name = fileName.left(std::max(0, fileName.size() - 4));
      item->path = path;
      item->thumbnail = PanoListThumbnail(reader);
      if (item->thumbnail.isNull()) {
        ReportLeftOut(LocalPath(path).toStdString(), "its top tiles cannot be read as a picture");
        continue;
      }
      if (!doc_.panoItems().empty() && item->lidar != doc_.lidarMode) {
        lidarConflict = doc_.lidarMode ? 1 : 2;
        continue;
      }
      doc_.AddPanorama(std::move(item));
    }
  }
  UpdatePanoList();
  SetHasChanged();
  if (lidarConflict == 1)
    dialogs_.Information(this, tr("Add Panorama File"),
                         tr("All panoramas must either all contain radar data or none of them. Panoramas without "
                            "radar data are automatically deleted!"));
  else if (lidarConflict == 2)
    dialogs_.Information(this, tr("Add Panorama File"),
                         tr("All panoramas must either all contain radar data or none of them. Panoramas with "
                            "radar data are automatically deleted!"));
  if (!nameClash.isEmpty())
    dialogs_.Information(this, tr("Add Panorama File"),
                         tr("The tour already holds a panorama file named %1: the panoramas of a tour need "
                            "different file names. The file was not added.")
                             .arg(nameClash));
}

void QuillanePC::DelPano() {
  const int row = ui.listPano->currentRow();
  if (row < 0 || row >= static_cast<int>(doc_.panoItems().size())) return;
  ui.widgetPhoto->Clear();
  const uint64_t id = doc_.panoItems()[row]->id;
  doc_.RemovePanorama(row);
  UpdatePanoList();
  SetHasChanged();
  bool removed = false;
  for (size_t i = 0; i < doc_.panoLinks().size();) {
    TagPanoLink* link = doc_.Link(i);
    if (link->id0 != id && link->id1 != id) {
      ++i;
      continue;
    }
    if (ui.widgetLink0->panoLink() == link) {
      ui.widgetLink0->Clear();
      ui.widgetLink1->Clear();
    }
    doc_.RemoveLink(i);
    removed = true;
  }
  if (removed) UpdateLinkList();
}

void QuillanePC::SelPano(int row) {
  TagPanoItem* item = nullptr;
  if (row < 0 || row >= static_cast<int>(doc_.panoItems().size())) {
    panoImage.fill(Qt::white);
  } else {
    item = doc_.Panorama(row);
    UpdateFullImage(panoImage, item->path);
  }
  ui.widgetPhoto->SetPanoItem(item);
  UpdateTablePhoto();
  UpdateTableInfo();
}

void QuillanePC::UpdatePanoList() {
  const int remembered = ui.listPano->currentRow();
  ui.listPano->clear();
  ui.comboSelPano0->clear();
  ui.comboSelPano1->clear();
  ui.comboSelEntryPano->clear();
  for (const auto& item : doc_.panoItems()) {
    new QListWidgetItem(QIcon(QPixmap::fromImage(item->thumbnail)), item->base_name, ui.listPano);
    ui.comboSelPano0->addItem(item->base_name);
    ui.comboSelPano1->addItem(item->base_name);
    ui.comboSelEntryPano->addItem(item->base_name);
  }
  const int count = ui.listPano->count();
  const int row = std::min(std::max(remembered, 0), count - 1);
  ui.listPano->setCurrentRow(row);
  if (doc_.panoItems().empty()) doc_.linkStage = 0;

  const bool open = doc_.linkStage == 0;
  ui.buttonAddPano->setEnabled(doc_.panoItems().empty() || open);
  ui.buttonDelPano->setEnabled(row >= 0 && open);
  ui.groupSetEntryPano->setEnabled(row >= 0);
  ui.groupAddPhoto->setEnabled(row >= 0 && open);
  ui.groupAddInfo->setEnabled(row >= 0);
  ui.groupAutoLink->setEnabled(count >= 2);
  ui.groupAddLink->setEnabled(count >= 2 && doc_.linkStage > 0);
  ui.groupGenMap->setEnabled(count >= 2 && doc_.linkStage > 0 && doc_.lidarMode);
}

bool QuillanePC::UpdateFullImage(QImage& image, QString& path) {
  PanoFileReader reader;
  if (reader.OpenPanoFile(LocalPath(path).constData()) != 0) return false;
  int level = 0, columns = 0, rows = 0;
  if (image.width() == 8192) {
    level = 10, columns = 32, rows = 16;
  } else if (image.width() == 4096) {
    level = 8, columns = 16, rows = 8;
  } else {
    return true;
  }
  QPainter painter(&image);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      const QImage tile = ReadPanoTile(reader, level, c, r);
      if (!tile.isNull()) painter.drawImage(QPoint(image.width() - kTileSize * (c + 1), kTileSize * r), tile);
    }
  return true;
}
