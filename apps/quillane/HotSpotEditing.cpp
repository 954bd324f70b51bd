// The editor window's photo and text hot spots of the selected panorama:
// adding them at the centre of the panorama view, removing them, their
// captions, texts and pictures, and the two tables that list them.
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTime>

#include <algorithm>
#include <optional>

#include "apps/quillane/HotSpotPicture.h"
#include "apps/quillane/HotSpotWidget.h"
#include "apps/quillane/PicWidget.h"
#include "apps/quillane/QuillanePC.h"
#include "apps/shared/UserDialogs.h"

namespace {

// The first cell of a photo's row, such as "640x480".
QString SizeText(const TagLinkPhoto& photo) { return QString("%1x%2").arg(photo.width).arg(photo.height); }
// Counts UTF-16 units, not visible characters: a character outside the basic plane adds two.
QString LengthText(const TagLinkInfo& info) { return QString::number(info.text.size()); }

// Empties a hot-spot table and, for a selected panorama's records, refills
// it with one row of two cells per record and makes the remembered row,
// kept within the new rows, current. The row made current (-1 for an empty
// table) is returned; nothing without records.
template <typename Record, typename FirstCell>
std::optional<int> FillTable(QTableWidget& table, const std::vector<Record>* records, FirstCell firstCell) {
  // Read before the rows go, since emptying the table also loses its current row.
  const int remembered = table.currentRow();
  table.setRowCount(0);
  table.clearContents();
  if (!records) return std::nullopt;
  for (const Record& record : *records) {
    const int row = table.rowCount();
    table.insertRow(row);
    table.setItem(row, 0, new QTableWidgetItem(firstCell(record)));
    table.setItem(row, 1, new QTableWidgetItem(record.caption));
  }
  // With row 2 remembered and two records left, min(2, 1) selects row 1, the new last one. No
  // remembered row (-1) becomes row 0, and an empty table gives min(0, -1) = -1.
  const int row = std::min(std::max(remembered, 0), table.rowCount() - 1);
  table.setCurrentCell(row, 0);
  return row;
}

// The record shown in a table row, or null for a row outside the records, such as the -1 of a
// table without a current cell. The pointer goes into the vector, so it must not be used after a
// record is added or erased.
template <typename Record>
Record* RowRecord(std::vector<Record>& records, int row) {
  return row >= 0 && row < static_cast<int>(records.size()) ? &records[row] : nullptr;
}

}  // namespace

// The list row serves directly as the panorama's index, so the list has to keep the document's
// order. Null when no row is current or the list has more rows than the document has panoramas.
TagPanoItem* QuillanePC::SelectedPano() {
  const int row = ui.listPano->currentRow();
  return row >= 0 && row < static_cast<int>(doc_.panoItems().size()) ? doc_.Panorama(row) : nullptr;
}

// Looks up the table's current row among the selected panorama's photos; the table has to show
// that panorama's records, in their order, for the result to be the right one.
TagLinkPhoto* QuillanePC::SelectedPhoto() {
  TagPanoItem* pano = SelectedPano();
  return pano ? RowRecord(pano->photos, ui.tablePhoto->currentRow()) : nullptr;
}

TagLinkInfo* QuillanePC::SelectedInfo() {
  TagPanoItem* pano = SelectedPano();
  return pano ? RowRecord(pano->infos, ui.tableInfo->currentRow()) : nullptr;
}

// Makes the photo current in its table and brings the photo tab (index 0) to the front. A row
// outside the table changes neither the selection nor the tab.
void QuillanePC::SelCurrentPhoto(int row) {
  if (row < 0 || row >= ui.tablePhoto->rowCount()) return;
  ui.tablePhoto->setCurrentCell(row, 0);
  ui.tabHotspot->setCurrentIndex(0);
}

void QuillanePC::SelCurrentInfo(int row) {
  if (row < 0 || row >= ui.tableInfo->rowCount()) return;
  ui.tableInfo->setCurrentCell(row, 0);
  ui.tabHotspot->setCurrentIndex(1);
}

// The new photo takes the yaw and polar angle the view shows at this moment as its position and
// goes to the end of the records.
void QuillanePC::AddPhoto() {
  TagPanoItem* pano = SelectedPano();
  if (!pano) return;
  TagLinkPhoto photo;
  photo.sphere_x = ui.widgetPhoto->shownYaw();
  photo.sphere_y = ui.widgetPhoto->shownPolar();
  pano->photos.push_back(photo);
  UpdateTablePhoto();
  // The refill restores the row that was current before, so the new last row is selected
  // afterwards: with three photos and row 1 current, the refill returns to row 1 and this moves on
  // to row 3.
  ui.tablePhoto->setCurrentCell(ui.tablePhoto->rowCount() - 1, 0);
  SetHasChanged();
}

void QuillanePC::AddInfo() {
  TagPanoItem* pano = SelectedPano();
  if (!pano) return;
  TagLinkInfo info;
  info.sphere_x = ui.widgetPhoto->shownYaw();
  info.sphere_y = ui.widgetPhoto->shownPolar();
  pano->infos.push_back(info);
  UpdateTableInfo();
  ui.tableInfo->setCurrentCell(ui.tableInfo->rowCount() - 1, 0);
  SetHasChanged();
}

void QuillanePC::DelPhoto() {
  TagPanoItem* pano = SelectedPano();
  // A record found for the current row also proves that row a valid index for the erase below.
  if (!pano || !SelectedPhoto()) return;
  pano->photos.erase(pano->photos.begin() + ui.tablePhoto->currentRow());
  // The row number is kept, so the photo that followed the deleted one becomes current, or the new
  // last one when the end was deleted.
  UpdateTablePhoto();
  SetHasChanged();
}

void QuillanePC::DelInfo() {
  TagPanoItem* pano = SelectedPano();
  if (!pano || !SelectedInfo()) return;
  pano->infos.erase(pano->infos.begin() + ui.tableInfo->currentRow());
  UpdateTableInfo();
  SetHasChanged();
}

// Only the cells of the current row are rewritten, not the whole table, so the selection stays
// where it is while the caption is typed.
void QuillanePC::EditPhotoCaption(const QString& text) {
  TagLinkPhoto* photo = SelectedPhoto();
  if (!photo) return;
  photo->caption = text;
  UpdateCurPhoto();
  SetHasChanged();
}

void QuillanePC::EditInfoCaption(const QString& text) {
  TagLinkInfo* info = SelectedInfo();
  if (!info) return;
  info->caption = text;
  UpdateCurInfo();
  SetHasChanged();
}

void QuillanePC::EditInfoContent() {
  TagLinkInfo* info = SelectedInfo();
  if (!info) return;
  const QString text = ui.plainInfo->toPlainText();
  // Filling the field on selection reports a change too: only a new text
  // counts as an edit.
  if (text == info->text) return;
  info->text = text;
  UpdateCurInfo();
  SetHasChanged();
}

// Gives the selected photo a new picture: the chosen file is decoded, stored under a free path
// made from the work folder and the panorama's id, and loaded again from there. The record gets
// its path and size only after that load succeeds, and the tour then refers to the stored picture,
// not the user's file.
void QuillanePC::EditPhotoSrc() {
  TagPanoItem* pano = SelectedPano();
  TagLinkPhoto* photo = SelectedPhoto();
  if (!photo) return;
  const QStringList chosen =
      dialogs_.Files(this, QFileDialog::ExistingFile, tr("Select jpg File"), appDir, tr("jpg File(*.jpg)"));
  if (chosen.isEmpty()) return;
  const QString source = chosen.front();
  // Whole seconds since midnight: 01:00:05 gives 3605.
  const uint32_t seed = static_cast<uint32_t>(QTime::currentTime().msecsSinceStartOfDay() / 1000);
  if (!source.contains('/')) return;
  const QImage picture(source);
  // A file that cannot be decoded stops here, before a path is picked or anything is stored.
  if (picture.isNull()) return;
  const QString destination = FreeHotSpotPicturePath(workDir, PanoIdText(*pano), seed);
  if (!StoreHotSpotPicture(source, picture, destination)) return;
  if (!photoImage.load(destination)) {
    SetHasChanged();
    return;
  }
  photo->src = destination;
  // Measured on the stored picture just loaded, so the size in the table belongs to the file that
  // src names.
  photo->width = photoImage.width();
  photo->height = photoImage.height();
  UpdateCurPhoto();
  ui.widgetPic->SetImage(&photoImage, false);
  SetHasChanged();
}

// Follows the table's current cell; only the new row matters. Fills the caption field and the
// picture from that photo, or empties both when the row has no record. photoImage is the one image
// shared with EditPhotoSrc, so each load replaces the picture shown before.
void QuillanePC::SelPhoto(int row, int, int, int) {
  TagPanoItem* pano = SelectedPano();
  if (!pano) return;
  TagLinkPhoto* photo = RowRecord(pano->photos, row);
  if (!photo) {
    ui.linePhotoCaption->setText(QString());
    ui.widgetPic->Clear();
  } else {
    ui.linePhotoCaption->setText(photo->caption);
    if (!photo->src.isEmpty() && photoImage.load(photo->src))
      ui.widgetPic->SetImage(&photoImage, false);
    else
      ui.widgetPic->Clear();
  }
  // Passed on for a row without a record too, so the view hears of a lost selection (-1) as well.
  ui.widgetPhoto->SetLinkPhotoIndex(row);
}

void QuillanePC::SelInfo(int row, int, int, int) {
  TagPanoItem* pano = SelectedPano();
  if (!pano) return;
  if (TagLinkInfo* info = RowRecord(pano->infos, row)) {
    ui.lineInfoCaption->setText(info->caption);
    ui.plainInfo->setPlainText(info->text);
  } else {
    ui.lineInfoCaption->clear();
    ui.plainInfo->clear();
  }
  ui.widgetPhoto->SetLinkInfoIndex(row);
}

// Refills the table and lets the delete button, caption field and picture button work only while a
// photo row is current.
void QuillanePC::UpdateTablePhoto() {
  TagPanoItem* pano = SelectedPano();
  const std::optional<int> row = FillTable(*ui.tablePhoto, pano ? &pano->photos : nullptr, SizeText);
  if (!row) return;
  ui.buttonDelPhoto->setEnabled(*row >= 0);
  ui.linePhotoCaption->setEnabled(*row >= 0);
  ui.buttonSelPhoto->setEnabled(*row >= 0);
}

void QuillanePC::UpdateTableInfo() {
  TagPanoItem* pano = SelectedPano();
  const std::optional<int> row = FillTable(*ui.tableInfo, pano ? &pano->infos : nullptr, LengthText);
  if (!row) return;
  ui.buttonDelInfo->setEnabled(*row >= 0);
  ui.lineInfoCaption->setEnabled(*row >= 0);
  ui.plainInfo->setEnabled(*row >= 0);
}

void QuillanePC::UpdateCurPhoto() {
  TagLinkPhoto* photo = SelectedPhoto();
  if (!photo) return;
  const int row = ui.tablePhoto->currentRow();
  // The table owns its items and deletes the one a new item replaces.
  ui.tablePhoto->setItem(row, 0, new QTableWidgetItem(SizeText(*photo)));
  ui.tablePhoto->setItem(row, 1, new QTableWidgetItem(photo->caption));
}

void QuillanePC::UpdateCurInfo() {
  TagLinkInfo* info = SelectedInfo();
  if (!info) return;
  const int row = ui.tableInfo->currentRow();
  ui.tableInfo->setItem(row, 0, new QTableWidgetItem(LengthText(*info)));
  ui.tableInfo->setItem(row, 1, new QTableWidgetItem(info->caption));
}
