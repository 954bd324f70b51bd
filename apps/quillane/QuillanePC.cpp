/*
 * Builds the editor's main window and supplies the small helpers that report file failures. The
 * constructor creates the form first, since all later steps use its widgets, then loads the marker
 * pictures, hands them and the blank images to the views, and connects the controls and the
 * network replies to the slots. The failure helpers show their message through the window's
 * dialogs object and return false, so a caller can return their result directly.
 */
#include "apps/quillane/QuillanePC.h"

#include <QAction>
#include <QFile>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>

#include "apps/quillane/HotSpotWidget.h"
#include "apps/quillane/PntCloudWidget.h"
#include "apps/shared/UserDialogs.h"

// Converting first gives a known layout of four bytes per pixel, whatever the resource was stored
// as, so the swap and the views' upload can rely on it.
QImage QuillanePC::MarkerPicture(const char* name) {
  const QImage image(QString(":/QuillanePC/Resources/") + name + ".png");
  if (image.isNull()) return image;
  return image.convertToFormat(QImage::Format_ARGB32).rgbSwapped();
}

// The dialogs object is held by reference, so one passed in must outlive the window. The three
// images take about 96, 24 and 24 MiB at three bytes per pixel.
QuillanePC::QuillanePC(QWidget* parent, UserDialogs* dialogs)
    : QMainWindow(parent),
      dialogs_(dialogs ? *dialogs : UserDialogs::System()),
      panoImage(8192, 4096, QImage::Format_RGB888),
      linkImage0(4096, 2048, QImage::Format_RGB888),
      linkImage1(4096, 2048, QImage::Format_RGB888) {
  ui.setupUi(this, &dialogs_);
  ui.retranslateUi(this);

  // The names must stand in the order of the Marker enum, because its values index the loaded
  // pictures: entry 4 is both LinkNeighborB2 and kLinkNeighborB2. Swapping two names would show
  // the wrong picture.
  static const char* const kMarkerNames[kMarkerCount] = {"LinkPhoto1",     "LinkPhoto2", "LinkInfo1",
                                                         "LinkInfo2",      "LinkNeighborB2", "BoxSel1",
                                                         "BoxSel2",        "Delete1"};
  for (int i = 0; i < kMarkerCount; ++i) markerImages[i] = MarkerPicture(kMarkerNames[i]);

  // Slots not filled below stay null. The pointers lead into a member array, so they remain valid
  // after the constructor returns.
  HotSpotWidget::MarkerImages photoMarkers{};
  photoMarkers[kSlotPhoto] = &markerImages[kLinkPhoto1];
  photoMarkers[kSlotPhotoSelected] = &markerImages[kLinkPhoto2];
  photoMarkers[kSlotInfo] = &markerImages[kLinkInfo1];
  photoMarkers[kSlotInfoSelected] = &markerImages[kLinkInfo2];
  HotSpotWidget::MarkerImages linkMarkers{};
  linkMarkers[kSlotLinkIcon] = &markerImages[kLinkNeighborB2];
  ui.widgetPhoto->SetImage(this, &panoImage, photoMarkers, 0, 0);
  ui.widgetLink0->SetImage(this, &linkImage0, linkMarkers, 1, 0);
  ui.widgetLink1->SetImage(this, &linkImage1, linkMarkers, 1, 1);
  // The cloud view needs its pictures before it is first shown; doing this in the constructor
  // ensures that.
  ui.widgetPntCloud->SetImage(&markerImages[kBoxSel1], &markerImages[kBoxSel2], &markerImages[kDelete1]);

  // The window owns the manager through its parent. The signal comes for failed requests as well
  // as successful ones, so ReplyFinished has to tell them apart.
  networkManager = new QNetworkAccessManager(this);
  connect(networkManager, &QNetworkAccessManager::finished, this, &QuillanePC::ReplyFinished);

  connect(ui.actionNew, &QAction::triggered, this, &QuillanePC::NewRoam);
  connect(ui.actionOpen, &QAction::triggered, this, &QuillanePC::OpenRoam);
  connect(ui.actionSave, &QAction::triggered, this, &QuillanePC::SaveRoam);
  connect(ui.actionSaveAs, &QAction::triggered, this, &QuillanePC::SaveAsRoam);
  connect(ui.actionQuit, &QAction::triggered, this, &QuillanePC::Quit);
  connect(ui.actionPreview, &QAction::triggered, this, &QuillanePC::Preview);
  connect(ui.actionUpload, &QAction::triggered, this, &QuillanePC::UploadConfigure);
  connect(ui.buttonAddPano, &QPushButton::clicked, this, &QuillanePC::AddPano);
  connect(ui.buttonDelPano, &QPushButton::clicked, this, &QuillanePC::DelPano);
  // This signal also fires when code changes the current row, and passes -1 when no row is left.
  connect(ui.listPano, &QListWidget::currentRowChanged, this, &QuillanePC::SelPano);
  connect(ui.buttonAutoGenLink, &QPushButton::clicked, this, &QuillanePC::AutoGenLink);
  connect(ui.buttonAddLink, &QPushButton::clicked, this, &QuillanePC::AddLink);
  connect(ui.buttonDelLink, &QPushButton::clicked, this, &QuillanePC::DelLink);
  connect(ui.buttonGenMap, &QPushButton::clicked, this, &QuillanePC::GenMap);
  connect(ui.tableLink, &QTableWidget::cellClicked, this, &QuillanePC::SelLink);
  connect(ui.buttonAddPhoto, &QPushButton::clicked, this, &QuillanePC::AddPhoto);
  connect(ui.buttonDelPhoto, &QPushButton::clicked, this, &QuillanePC::DelPhoto);
  connect(ui.buttonAddInfo, &QPushButton::clicked, this, &QuillanePC::AddInfo);
  connect(ui.buttonDelInfo, &QPushButton::clicked, this, &QuillanePC::DelInfo);
  // textEdited reports typing alone, so filling the field from code does not come back as an edit.
  // The textChanged signal of plainInfo below fires in both cases.
  connect(ui.linePhotoCaption, &QLineEdit::textEdited, this, &QuillanePC::EditPhotoCaption);
  connect(ui.buttonSelPhoto, &QPushButton::clicked, this, &QuillanePC::EditPhotoSrc);
  connect(ui.lineInfoCaption, &QLineEdit::textEdited, this, &QuillanePC::EditInfoCaption);
  connect(ui.plainInfo, &QPlainTextEdit::textChanged, this, &QuillanePC::EditInfoContent);
  // Unlike the cellClicked signal used for the link table, this one also follows the keyboard and
  // selection from code, and can pass row -1.
  connect(ui.tablePhoto, &QTableWidget::currentCellChanged, this, &QuillanePC::SelPhoto);
  connect(ui.tableInfo, &QTableWidget::currentCellChanged, this, &QuillanePC::SelInfo);

  ui.tableLink->setHorizontalHeaderLabels({tr("Auto"), tr("Panorama 1"), tr("Panorama 2")});
  ui.tableLink->setColumnWidth(0, 55);
  ui.tableLink->setColumnWidth(1, 205);
  ui.tablePhoto->setHorizontalHeaderLabels({tr("Image Size"), tr("Hotspot Title")});
  ui.tablePhoto->setColumnWidth(0, 120);
  ui.tableInfo->setHorizontalHeaderLabels({tr("Content Length"), tr("Hotspot Title")});
  ui.tableInfo->setColumnWidth(0, 120);
}

void QuillanePC::SetHasChanged() { doc_.hasChanged = true; }

bool QuillanePC::OpenFileFailed(QFile& file, QString& name) {
  file.close();
  dialogs_.Message(this, QMessageBox::Warning, tr("Open File"), tr("File ") + name + tr(" open failed!"),
                   QMessageBox::Ok, QMessageBox::Ok);
  return false;
}

// Deletes the partly written file before the message appears, so no half tour remains at that
// path.
bool QuillanePC::WriteFileFailed(QFile& file, QString& name) {
  file.close();
  file.remove();
  SaveFailedMessage(name);
  return false;
}

void QuillanePC::SaveFailedMessage(const QString& name, const QString& unreadable) {
  QString text = tr("File ") + name + tr(" save failed!");
  if (!unreadable.isEmpty()) text += tr(" Cannot read ") + unreadable;
  dialogs_.Message(this, QMessageBox::Warning, tr("Save File"), text, QMessageBox::Ok, QMessageBox::Ok);
}

// "tours/a.roa" gives "a.roa". A path that ends in "/" gives an empty string, just like one
// without a slash.
QString QuillanePC::GetMainName(const QString& path) {
  const int slash = path.lastIndexOf('/');
  return slash < 0 ? QString() : path.mid(slash + 1);
}
