// The File menu's commands and the preview: the question about unsaved
// changes that New, Open and closing ask, Save and Save As with their
// dialogs, a failed save, Quit, and the viewer started on the preview tour.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QListWidget>
#include <QTimer>

#include <string>

#include "apps/quillane/RoaFormat.h"
#include "apps/quillane/tests/editor/EditorHarness.h"
#include "apps/quillane/tests/editor/TourFileHarness.h"

namespace {

using namespace editortest;

const std::string kA = "bcdefghijklmno";
const std::string kB = "cdefghijklmnop";
const QString kQuestion = "Whether to save the current roaming file?";

// A tour of one panorama saved to root/tour.roa, then a second panorama
// added: changed since the save.
struct SavedTour : Editor {
  SavedTour() : hall(IconOnlyPano(*this, "hall.pno", kA)), room(IconOnlyPano(*this, "room.pno", kB)), file(root.path() + "/tour.roa") {
    Restart();
  }
  // The same state again in this window.
  void Restart() {
    window->Clear();
    Add({hall});
    Access::RoaPath(*window) = file;
    window->SaveRoam();
    saved = FileBytes(file);
    Add({room});
    dialogs.shown.clear();
    dialogs.answers.clear();
    dialogs.files.clear();
  }
  int PanoramaMembers() const {
    int n = 0;
    for (const auto& member : RoaMembers(file)) n += member.first == kRoaPanorama;
    return n;
  }
  QString hall, room, file;
  QByteArray saved;
};

enum class Command { kNew, kOpen, kClose };

// Runs the command; true when it went on (New and Open empty the tour, the
// open dialog is then cancelled; closing is accepted).
bool RunCommand(SavedTour& e, Command command) {
  switch (command) {
    case Command::kNew:
      e.window->NewRoam();
      return e.doc().panoItems().empty();
    case Command::kOpen:
      e.window->OpenRoam();
      return e.doc().panoItems().empty();
    case Command::kClose:
      return e.window->close();
  }
  return false;
}

TEST(FileCommands, QuestionTable) {
  struct Case {
    Command command;
    const char* title;
  };
  const Case commands[] = {{Command::kNew, "Create Panorama Roaming"},
                           {Command::kOpen, "Open Panorama Roaming"},
                           {Command::kClose, "Exit"}};
  const QMessageBox::StandardButton answers[] = {QMessageBox::Yes, QMessageBox::No, QMessageBox::Cancel,
                                                 QMessageBox::NoButton};
  for (const Case& c : commands) {
    SavedTour e;
    for (bool changed : {false, true}) {
      for (QMessageBox::StandardButton answer : answers) {
        if (!changed && answer != QMessageBox::Yes) continue;  // nothing is asked
        SCOPED_TRACE(std::string(c.title) + (changed ? " changed, answer " + std::to_string(answer) : " unchanged"));
        e.Restart();
        if (!changed) {
          e.window->SaveRoam();
          ASSERT_FALSE(e.doc().hasChanged);
          e.dialogs.shown.clear();
        }
        const QByteArray before = FileBytes(e.file);
        e.dialogs.answers.push_back(answer);
        const bool wentOn = RunCommand(e, c.command);
        int questions = 0;
        for (const auto& shown : e.dialogs.shown) {
          if (shown.kind == "files") continue;
          ++questions;
          EXPECT_EQ(shown.kind, "information");
          EXPECT_EQ(shown.title, c.title);
          EXPECT_EQ(shown.text, kQuestion);
          EXPECT_EQ(shown.buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        }
        EXPECT_EQ(questions, changed ? 1 : 0);
        const bool goesOn = !changed || answer == QMessageBox::Yes || answer == QMessageBox::No;
        EXPECT_EQ(wentOn, goesOn);
        // Yes saved the changed tour (both panoramas) to its file without a
        // dialog; No and Cancel left the file alone.
        if (changed && answer == QMessageBox::Yes) {
          EXPECT_EQ(e.PanoramaMembers(), 2);
        } else {
          EXPECT_EQ(FileBytes(e.file), before);
        }
        if (!goesOn) {
          EXPECT_EQ(e.doc().panoItems().size(), 2u);
          EXPECT_EQ(e.form().listPano->count(), 2);
          EXPECT_EQ(Access::RoaPath(*e.window), e.file);
          EXPECT_TRUE(e.doc().hasChanged);
        } else if (c.command != Command::kClose) {
          EXPECT_TRUE(Access::RoaPath(*e.window).isEmpty());
          EXPECT_FALSE(e.doc().hasChanged);
          EXPECT_EQ(e.form().listPano->count(), 0);
        }
        // Open shows its dialog only when it went on.
        int fileDialogs = 0;
        for (const auto& shown : e.dialogs.shown) fileDialogs += shown.kind == "files";
        EXPECT_EQ(fileDialogs, c.command == Command::kOpen && goesOn ? 1 : 0);
      }
    }
  }
}

// Yes on a tour never saved brings the save dialog; cancelling it, or a
// save that fails, stops the command as Cancel does.
TEST(FileCommands, YesWithoutASaveStopsTheCommand) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "save fails" : "save dialog cancelled");
    Editor e;
    e.Add({IconOnlyPano(e, "hall.pno", kA)});
    if (failing) {
      ASSERT_TRUE(QFile::remove(e.root.path() + "/hall.pno"));
      e.dialogs.files.push_back({e.root.path() + "/tour.roa"});
    }
    e.dialogs.answers.push_back(QMessageBox::Yes);
    e.window->NewRoam();
    EXPECT_EQ(e.doc().panoItems().size(), 1u);
    EXPECT_TRUE(e.doc().hasChanged);
    EXPECT_FALSE(QFile::exists(e.root.path() + "/tour.roa"));
    EXPECT_EQ(e.dialogs.shown.back().kind, failing ? "warning" : "files");
    // Saving a tour without a file: the save dialog's own question is the
    // only one asked before an existing file is overwritten.
    if (!failing) {
      EXPECT_FALSE(e.dialogs.shown.back().options.testFlag(QFileDialog::DontConfirmOverwrite));
    }
  }
}

TEST(FileCommands, SaveWritesAnOpenedTourBackWithoutADialog) {
  SavedTour e;
  e.form().comboSelEntryPano->setCurrentIndex(1);
  e.window->SaveRoam();
  const QByteArray twoPanoramas = FileBytes(e.file);
  e.dialogs.files.push_back({e.file});
  e.window->OpenRoam();
  ASSERT_EQ(e.doc().panoItems().size(), 2u);
  // The entry panorama is selected again.
  EXPECT_EQ(e.doc().entryIndex, 1);
  EXPECT_EQ(e.form().comboSelEntryPano->currentIndex(), 1);
  TagLinkInfo info;
  info.text = "added after opening";
  e.doc().Panorama(1)->infos.push_back(info);
  e.window->SetHasChanged();
  e.dialogs.shown.clear();
  e.window->SaveRoam();
  EXPECT_TRUE(e.dialogs.shown.isEmpty());
  EXPECT_FALSE(e.doc().hasChanged);
  EXPECT_EQ(Access::RoaPath(*e.window), e.file);
  EXPECT_TRUE(FileBytes(e.file).contains("added after opening"));
  EXPECT_NE(FileBytes(e.file), twoPanoramas);
}

TEST(FileCommands, SaveAsOntoAnExistingFileAsksAndNoWritesNothing) {
  for (QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes}) {
    SavedTour e;
    const QString other = e.root.path() + "/other.roa";
    ASSERT_TRUE(WriteFileBytes(other, "someone else's file"));
    e.dialogs.files.push_back({other});
    e.dialogs.answers.push_back(answer);
    e.window->SaveAsRoam();
    ASSERT_EQ(e.dialogs.shown.size(), 2);
    EXPECT_EQ(e.dialogs.shown[0].title, "Save As");
    EXPECT_EQ(e.dialogs.shown[0].text, e.appDir + "|roa File(*.roa)");
    // The editor asks, so the save dialog does not: one question.
    EXPECT_TRUE(e.dialogs.shown[0].options.testFlag(QFileDialog::DontConfirmOverwrite));
    EXPECT_EQ(e.dialogs.shown[1].title, "Save As");
    EXPECT_EQ(e.dialogs.shown[1].text, "The file already exists. Is it overwritten?");
    EXPECT_EQ(e.dialogs.shown[1].buttons, QMessageBox::Yes | QMessageBox::No);
    if (answer == QMessageBox::No) {
      EXPECT_EQ(FileBytes(other), "someone else's file");
      EXPECT_EQ(Access::RoaPath(*e.window), e.file);
      EXPECT_TRUE(e.doc().hasChanged);
    } else {
      EXPECT_EQ(RoaMembers(other).size(), 3u);
      EXPECT_EQ(Access::RoaPath(*e.window), other);
      EXPECT_FALSE(e.doc().hasChanged);
    }
  }
}

// The default answer of the overwrite question is No.
TEST(FileCommands, SaveAsOverwriteQuestionDefaultsToNo) {
  SavedTour e;
  e.dialogs.files.push_back({e.file});
  e.window->SaveAsRoam();
  EXPECT_EQ(FileBytes(e.file), e.saved);
}

TEST(FileCommands, AFailedSaveKeepsThePreviousFileAndTheChanges) {
  SavedTour e;
  ASSERT_TRUE(QFile::remove(e.root.path() + "/room.pno"));
  e.window->SaveRoam();
  ASSERT_EQ(e.messages(), 1);
  EXPECT_EQ(e.dialogs.shown.back().kind, "warning");
  EXPECT_EQ(e.dialogs.shown.back().title, "Save File");
  // The source it could not read is named after the warning's text.
  EXPECT_EQ(e.dialogs.shown.back().text, "File " + e.file + " save failed! Cannot read " + e.root.path() + "/room.pno");
  EXPECT_EQ(FileBytes(e.file), e.saved);
  EXPECT_TRUE(e.doc().hasChanged);
  EXPECT_EQ(QDir(e.root.path()).entryList({"tour.roa*", ".tour.roa*"}, QDir::Files | QDir::Hidden).size(), 1);

  // Save As as well: the new name gets no file, the changes stay unsaved.
  const QString other = e.root.path() + "/other.roa";
  e.dialogs.files.push_back({other});
  e.window->SaveAsRoam();
  EXPECT_EQ(e.dialogs.shown.back().text, "File " + other + " save failed! Cannot read " + e.root.path() + "/room.pno");
  EXPECT_FALSE(QFile::exists(other));
  EXPECT_TRUE(e.doc().hasChanged);

  // A file that cannot be created at all (its folder is missing).
  const QString nowhere = e.root.path() + "/missing/tour.roa";
  e.dialogs.files.push_back({nowhere});
  e.window->SaveAsRoam();
  EXPECT_EQ(e.dialogs.shown.back().kind, "warning");
  EXPECT_EQ(e.dialogs.shown.back().text, "File " + nowhere + " save failed!");
  EXPECT_TRUE(e.doc().hasChanged);
}

// Quit closes the window and ends the event loop with 0; a refused close
// leaves the loop running (it ends here by the guard's 7).
TEST(FileCommands, QuitEndsTheProgramWithZeroUnlessTheCloseIsRefused) {
  for (QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Cancel}) {
    SavedTour e;
    e.dialogs.answers.push_back(answer);
    QTimer::singleShot(0, e.window.get(), &QuillanePC::Quit);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    guard.start(300);
    const int code = QCoreApplication::exec();
    EXPECT_EQ(code, answer == QMessageBox::No ? 0 : 7);
    EXPECT_EQ(e.messages(), 1);
    EXPECT_EQ(FileBytes(e.file), e.saved);
  }
}

TEST(FileCommands, PreviewWritesThePreviewTourAndStartsTheViewerOnIt) {
  SavedTour e;
  RecordingLauncher launcher;
  Access::SetViewerLauncher(*e.window, &launcher);
  e.window->Preview();
  e.window->Preview();
  const QString preview = e.workDir + "Preview/tmp.roa";
  ASSERT_EQ(launcher.started.size(), 2u);
  for (const auto& start : launcher.started) {
    EXPECT_EQ(start.program, e.viewer);
    EXPECT_EQ(start.arguments, QStringList{preview});
  }
  EXPECT_EQ(RoaMembers(preview).size(), 3u);
  EXPECT_EQ(e.messages(), 0);
  EXPECT_EQ(Access::RoaPath(*e.window), e.file);
  EXPECT_TRUE(e.doc().hasChanged);
  EXPECT_EQ(FileBytes(e.file), e.saved);

  // A preview that cannot be written shows the failure and starts nothing.
  ASSERT_TRUE(QFile::remove(e.root.path() + "/room.pno"));
  e.window->Preview();
  EXPECT_EQ(launcher.started.size(), 2u);
  EXPECT_EQ(e.dialogs.shown.back().text, "File " + preview + " save failed! Cannot read " + e.root.path() + "/room.pno");
}

TEST(FileCommands, PreviewAndUploadOfAnEmptyTourOnlyShowTheirMessage) {
  Editor e;
  RecordingLauncher launcher;
  Access::SetViewerLauncher(*e.window, &launcher);
  e.window->Preview();
  e.window->UploadConfigure();
  ASSERT_EQ(e.dialogs.shown.size(), 2);
  EXPECT_EQ(e.dialogs.shown[0].title, "Preview Panorama Roaming");
  EXPECT_EQ(e.dialogs.shown[1].title, "Upload Panorama Roaming");
  for (const auto& shown : e.dialogs.shown) {
    EXPECT_EQ(shown.kind, "information");
    EXPECT_EQ(shown.text, "Please add panoramas first!");
  }
  EXPECT_TRUE(launcher.started.empty());
  EXPECT_FALSE(QFile::exists(e.workDir + "Preview/tmp.roa"));
  EXPECT_EQ(Access::UploadDialog(*e.window), nullptr);
}

}  // namespace
