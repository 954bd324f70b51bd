// Saving the editor's tour as a tour file.
#include <QComboBox>

#include "apps/quillane/QuillanePC.h"
#include "apps/quillane/TourFileWriter.h"

bool QuillanePC::SaveRoamFile(QString& path) {
  const TourSaveOutcome outcome = SaveTourFile(path, doc_, ui.comboSelEntryPano->currentIndex());
  if (outcome.result == TourSaveResult::kOk) return true;
  // The file is written under a temporary name that a failure has removed
  // already; whatever was at path stays.
  SaveFailedMessage(path, outcome.failedSource);
  return false;
}
