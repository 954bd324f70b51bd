// The editor window's file commands and the preview: New, Open, Save, Save
// As, Quit and closing the window, with the question about unsaved changes
// that New, Open and closing ask; Preview writes the whole tour into the
// preview tour file and starts the viewer on it.
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileInfo>

#include "apps/quillane/QuillanePC.h"
#include "apps/shared/UserDialogs.h"

bool QuillanePC::AskToSaveChanges(const QString& title) {
  if (!doc_.hasChanged) return true;
  const QMessageBox::StandardButton answer =
      dialogs_.Message(this, QMessageBox::Information, title, tr("Whether to save the current roaming file?"),
                       QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
  // A save that did not happen (dialog cancelled, write failed) keeps the
  // changes: the command stops as on Cancel. Escape closes the box with no
  // button and stops as well.
  if (answer == QMessageBox::Yes) return SaveTour();
  return answer == QMessageBox::No;
}

void QuillanePC::NewRoam() {
  if (!AskToSaveChanges(tr("Create Panorama Roaming"))) return;
  Clear();
  UpdatePanoList();
  UpdateLinkList();
}

void QuillanePC::OpenRoam() {
  if (!AskToSaveChanges(tr("Open Panorama Roaming"))) return;
  Clear();
  // Behind the file dialog and any message of the reading, the lists show
  // the emptied tour, not the one discarded.
  UpdatePanoList();
  UpdateLinkList();
  const QStringList chosen = dialogs_.Files(this, QFileDialog::ExistingFile, tr("Open File"), appDir, tr("roa File(*.roa)"));
  if (!chosen.isEmpty() && !chosen.front().isEmpty()) {
    roaPath = chosen.front();
    // A tour read only in part must not be saved back over its file: it
    // stays shown as a tour without a file.
    if (!OpenRoamFile(roaPath)) roaPath.clear();
  }
  UpdatePanoList();
  UpdateLinkList();
  if (!doc_.panoItems().empty()) ui.comboSelEntryPano->setCurrentIndex(doc_.entryIndex);
}

bool QuillanePC::SaveTour() {
  if (roaPath.isEmpty()) {
    const QStringList chosen = dialogs_.Files(this, QFileDialog::AnyFile, tr("Save File"), appDir, tr("roa File(*.roa)"));
    if (chosen.isEmpty() || chosen.front().isEmpty()) return false;
    roaPath = chosen.front();
  }
  if (!SaveRoamFile(roaPath)) return false;
  doc_.hasChanged = false;
  return true;
}

void QuillanePC::SaveRoam() { SaveTour(); }

void QuillanePC::SaveAsRoam() {
  // The editor asks before it overwrites a file (below): the save dialog
  // does not ask too.
  const QStringList chosen = dialogs_.Files(this, QFileDialog::AnyFile, tr("Save As"), appDir, tr("roa File(*.roa)"),
                                            QFileDialog::DontConfirmOverwrite);
  if (chosen.isEmpty() || chosen.front().isEmpty()) return;
  QString path = chosen.front();
  if (QFileInfo::exists(path) &&
      dialogs_.Message(this, QMessageBox::Information, tr("Save As"), tr("The file already exists. Is it overwritten?"),
                       QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
    return;
  roaPath = path;
  if (SaveRoamFile(roaPath)) doc_.hasChanged = false;
}

void QuillanePC::Quit() {
  if (close()) QCoreApplication::exit(0);
}

void QuillanePC::closeEvent(QCloseEvent* event) {
  if (AskToSaveChanges(tr("Exit"))) {
    closed = true;
    event->accept();
  } else {
    event->ignore();
  }
}

void QuillanePC::Preview() {
  if (doc_.panoItems().empty()) {
    dialogs_.Information(this, tr("Preview Panorama Roaming"), tr("Please add panoramas first!"));
    return;
  }
  QString previewPath = workDir + "Preview/tmp.roa";
  // After a failed write the file is not this tour (an earlier preview, or
  // none): the failure was shown, no viewer is started.
  if (!SaveRoamFile(previewPath)) return;
  viewerLauncher->StartDetached(viewerPath, {previewPath});
}
