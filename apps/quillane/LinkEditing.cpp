// The editor window's links: automatic linking through the linking library,
// manual links (made here in a tour without depth data, through the
// manual-link dialog in one with), deleting and selecting links, the link
// table, and the navigation map of a depth-data tour.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>

#include <algorithm>
#include <memory>

#include "apps/quillane/HotSpotWidget.h"
#include "apps/quillane/PanoMatchEditor.h"
#include "apps/quillane/PicWidget.h"
#include "apps/quillane/PntCloudWidget.h"
#include "apps/quillane/QuillanePC.h"
#include "apps/shared/UserDialogs.h"
#include "libs/tessaro/Tessaro.h"

namespace {

// Lets the window repaint between long blocking steps. Callers disable the window first, so that a
// click handled in here cannot start another command halfway through.
void ProcessPendingEvents() { QApplication::processEvents(); }

}  // namespace

// Rebuilds the links from nothing: the library is reset, every panorama is added again, and the
// lists are then read back from the result.
void QuillanePC::AutoGenLink() {
  const int n = static_cast<int>(doc_.panoItems().size());
  if (n < 2) return;
  setEnabled(false);
  TessaroReset();
  ui.progressAuto->setValue(0);
  // The link views hold plain pointers to link records, so they let go of them before LoadLinkList
  // rebuilds the list.
  ui.widgetLink0->Clear();
  ui.widgetLink1->Clear();
  ui.widgetPlan->Clear();
  ui.widgetPntCloud->Clear();
  LoadLinkList();
  UpdateLinkList();
  ProcessPendingEvents();

  for (int i = 0; i < n; ++i) {
    // A panorama the library refuses simply gets no node and no links.
    TessaroAddNode(QFile::encodeName(doc_.panoItems()[i]->path).constData());
    if (i > 0) LoadNewPlan();
    // Adding panoramas fills the bar to 90, and finishing takes the rest; with four panoramas it
    // shows 22, 45, 67 and 90.
    ui.progressAuto->setValue(90 * (i + 1) / n);
    ProcessPendingEvents();
  }
  TessaroFinishAddNode();
  LoadNewPlan();
  ui.progressAuto->setValue(100);
  ProcessPendingEvents();

  LoadPanoList();
  LoadLinkList();
  // Stage 1 must be set before the lines below, since the link and map groups and the delete
  // button in UpdateLinkList depend on it.
  doc_.linkStage = 1;
  ui.buttonAddPano->setEnabled(false);
  ui.buttonDelPano->setEnabled(false);
  const bool linkable = ui.listPano->count() >= 2 && doc_.linkStage > 0;
  ui.groupAddLink->setEnabled(linkable);
  ui.groupGenMap->setEnabled(linkable && doc_.lidarMode);
  UpdateLinkList();
  SetHasChanged();
  setEnabled(true);
}

void QuillanePC::AddLink() {
  const int a = ui.comboSelPano0->currentIndex(), b = ui.comboSelPano1->currentIndex();
  const int count = static_cast<int>(doc_.panoItems().size());
  // An empty combo box gives -1.
  if (a < 0 || b < 0 || a >= count || b >= count) return;
  if (a == b) {
    dialogs_.Message(this, QMessageBox::Warning, tr("Add Panorama Link"),
                     tr("The selected panoramas cannot be the same!"), QMessageBox::Ok, QMessageBox::Ok);
    return;
  }
  TagPanoItem* lo = doc_.Panorama(a);
  TagPanoItem* hi = doc_.Panorama(b);
  // Orders the two by identifier text, so choosing the same panoramas the other way round yields
  // the same link ends.
  if (PanoIdText(*hi) < PanoIdText(*lo)) std::swap(lo, hi);
  if (doc_.HasLink(lo->id, hi->id)) {
    dialogs_.Message(this, QMessageBox::Warning, tr("Add Panorama Link"),
                     tr("Have a panoramic link with the same name!"), QMessageBox::Ok, QMessageBox::Ok);
    return;
  }

  if (!doc_.lidarMode) {
    // The library is not told: the user sets the direction by dragging the
    // link's icon in the link views.
    doc_.AddLink(std::make_unique<TagPanoLink>(MakeHandLink(*lo, *hi)));
    UpdateLinkList();
    // The new link is the last row, since the table follows the order of the document's links.
    ui.tableLink->setCurrentCell(ui.tableLink->rowCount() - 1, 0);
    SetHasChanged();
    return;
  }
  // The dialog is made on first use and kept for later links, so its pictures and identifiers are
  // set anew each time before it is shown.
  if (!panoMatchEditor) panoMatchEditor = new PanoMatchEditor(this, dialogs_);
  UpdateFullImage(*panoMatchEditor->GetPanoImage(0), lo->path);
  UpdateFullImage(*panoMatchEditor->GetPanoImage(1), hi->path);
  char idA[16] = {}, idB[16] = {};
  SetLinkIdText(idA, PanoIdText(*lo));
  SetLinkIdText(idB, PanoIdText(*hi));
  panoMatchEditor->SetPanoID(idA, idB);
  panoMatchEditor->showMaximized();
}

void QuillanePC::DelLink() {
  const int row = ui.tableLink->currentRow();
  if (row < 0 || row >= static_cast<int>(doc_.panoLinks().size())) return;
  setEnabled(false);
  linkImage0.fill(Qt::white);
  linkImage1.fill(Qt::white);
  ProcessPendingEvents();

  TagPanoLink* link = doc_.Link(row);
  // SelLink gives both views the same link, so testing the first one is enough. This has to happen
  // while the record still exists.
  if (ui.widgetLink0->panoLink() == link) {
    ui.widgetLink0->Clear();
    ui.widgetLink1->Clear();
  }
  if (doc_.lidarMode) {
    // The link's identifiers are read before the lists are reloaded; after that the pointer must
    // not be used.
    TessaroDeletePanoMatch(link->pano_id_0, link->pano_id_1);
    TessaroRelocateAll();
    // The record goes with the rebuilt list.
    LoadPanoList();
    LoadLinkList();
    LoadNewPlan();
  } else {
    doc_.RemoveLink(row);
  }
  UpdateLinkList();
  SetHasChanged();
  setEnabled(true);
}

// A row outside the list, such as -1 for an empty table, blanks both pictures and passes a null
// link, which empties the views.
void QuillanePC::SelLink(int row, int) {
  TagPanoLink* link = nullptr;
  if (row < 0 || row >= static_cast<int>(doc_.panoLinks().size())) {
    linkImage0.fill(Qt::white);
    linkImage1.fill(Qt::white);
  } else {
    link = doc_.Link(row);
    const int first = doc_.FindPanorama(link->id0), second = doc_.FindPanorama(link->id1);
    if (first >= 0 && second >= 0) {
      UpdateFullImage(linkImage0, doc_.Panorama(first)->path);
      UpdateFullImage(linkImage1, doc_.Panorama(second)->path);
      // The match is drawn at stage 1, after automatic linking and before GenMap moves on to stage
      // 2.
      if (doc_.linkStage == 1 && doc_.lidarMode) {
        TessaroDrawPanoMatchPng(link->pano_id_0, link->pano_id_1);
        LoadNewPlan();
      }
    }
  }
  // Passing a link also marks the views' textures as stale, so the pictures loaded above are
  // uploaded at the next paint.
  ui.widgetLink0->SetPanoLink(link);
  ui.widgetLink1->SetPanoLink(link);
}

void QuillanePC::UpdateLinkList() {
  // Emptying the table loses the current row, so it is noted first.
  const int remembered = ui.tableLink->currentRow();
  ui.tableLink->setRowCount(0);
  ui.tableLink->clearContents();
  const auto baseName = [this](uint64_t id) {
    const int at = doc_.FindPanorama(id);
    return at < 0 ? QString() : doc_.panoItems()[at]->base_name;
  };
  for (const auto& link : doc_.panoLinks()) {
    const int row = ui.tableLink->rowCount();
    ui.tableLink->insertRow(row);
    ui.tableLink->setItem(row, 0, new QTableWidgetItem(link->mode == 1 ? tr("No") : tr("Yes")));
    ui.tableLink->setItem(row, 1, new QTableWidgetItem(baseName(link->id0)));
    ui.tableLink->setItem(row, 2, new QTableWidgetItem(baseName(link->id1)));
  }
  // Keeps the selection as near as possible: with row 5 remembered and four rows left, row 3 is
  // chosen. An empty table gives -1, which selects nothing and disables the delete button.
  const int row = std::min(std::max(remembered, 0), ui.tableLink->rowCount() - 1);
  ui.tableLink->setCurrentCell(row, 0);
  ui.buttonDelLink->setEnabled(row >= 0 && !(doc_.lidarMode && doc_.linkStage == 0));
}

QuillanePC::MergeArguments QuillanePC::MapMergeArguments() const {
  MergeArguments a;
  a.indoor = ui.radioIndoor->isChecked() ? 1 : 0;
  // The two choices add up as bits: 1 for the full cloud, 2 for the binary one, 3 for both, 0 for
  // neither.
  a.cloudFiles = (ui.checkFullCloud->isChecked() ? 1 : 0) + (ui.checkBinCloud->isChecked() ? 2 : 0);
  a.writeConcise = 1;
  a.density = ui.radioDensityLow->isChecked() ? 0 : ui.radioDensityMid->isChecked() ? 1 : 2;
  a.cloud3D = ui.radioMap3D->isChecked() ? 1 : 0;
  return a;
}

void QuillanePC::GenMap() {
  if (!doc_.lidarMode) return;
  const int n = static_cast<int>(doc_.panoItems().size());
  // Asks unless a single group holds every panorama. The second test also catches panoramas
  // without a node: with five in the tour and four in the only group, the question appears.
  if (TessaroGetPanoGroupNum() > 1 || TessaroGetPanoNodeNumInOneGroup(0) != n) {
    const QMessageBox::StandardButton answer =
        dialogs_.Message(this, QMessageBox::Information, tr("Create Map"),
                         tr("Some panoramas are not connected, do you want to continue anyway?"),
                         QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) return;
  }
  setEnabled(false);
  linkImage0.fill(Qt::white);
  linkImage1.fill(Qt::white);
  ProcessPendingEvents();

  // Matches are completed before the clouds are merged, and the link table is refreshed in between
  // to show them.
  TessaroAutoCreatePanoMatch();
  LoadNewPlan();
  LoadLinkList();
  UpdateLinkList();
  ProcessPendingEvents();

  const MergeArguments a = MapMergeArguments();
  TessaroMergePointCloud(a.indoor, a.cloudFiles, a.writeConcise, a.density, a.cloud3D);
  LoadNewPlan();
  LoadNewPntCloud();
  LoadPanoList();
  ProcessPendingEvents();

  // The output comes after the plan, cloud and panorama list have been reloaded from the merged
  // result.
  OutputPlanAndPntCloud();
  OutputPanoInfoCSV();
  doc_.linkStage = 2;
  SetHasChanged();
  setEnabled(true);
}
