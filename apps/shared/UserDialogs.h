// The modal dialogs the desktop programs show: message boxes and file
// dialogs. Programs use System(), the real dialogs; tests hand a window a
// scripted stand-in that records each dialog and gives the answer the test
// chose.
#pragma once

#include <QFileDialog>
#include <QMessageBox>
#include <QString>
#include <QStringList>

class QWidget;

class UserDialogs {
public:
  virtual ~UserDialogs() = default;

  // A message box: the button pressed (NoButton when it was closed).
  virtual QMessageBox::StandardButton Message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                              const QString& text, QMessageBox::StandardButtons buttons,
                                              QMessageBox::StandardButton defaultButton) = 0;

  // A file dialog in detail view: the chosen paths, empty when cancelled.
  // mode: ExistingFile, ExistingFiles or AnyFile (a save dialog), or
  // Directory (one folder). options are added to the dialog's own (a save
  // dialog given DontConfirmOverwrite leaves the question to the caller).
  virtual QStringList Files(QWidget* parent, QFileDialog::FileMode mode, const QString& title, const QString& folder,
                            const QString& filter, QFileDialog::Options options = QFileDialog::Options()) = 0;

  // Shortcuts over the two.
  QMessageBox::StandardButton Information(QWidget* parent, const QString& title, const QString& text) {
    return Message(parent, QMessageBox::Information, title, text, QMessageBox::Ok, QMessageBox::Ok);
  }
  QStringList OpenFiles(QWidget* parent, const QString& title, const QString& folder, const QString& filter) {
    return Files(parent, QFileDialog::ExistingFiles, title, folder, filter);
  }

  // The real modal dialogs.
  static UserDialogs& System();
};
