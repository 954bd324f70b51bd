/*
 * Shows the message boxes and file dialogs through Qt's modal classes, behind one shared object
 * that holds no state. Each call builds its dialog on the stack and blocks until the user closes
 * it.
 */
#include "apps/shared/UserDialogs.h"

namespace {

class SystemDialogs : public UserDialogs {
public:
  QMessageBox::StandardButton Message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                      const QString& text, QMessageBox::StandardButtons buttons,
                                      QMessageBox::StandardButton defaultButton) override {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setDefaultButton(defaultButton);
    const int pressed = box.exec();
    return static_cast<QMessageBox::StandardButton>(pressed);
  }

  QStringList Files(QWidget* parent, QFileDialog::FileMode mode, const QString& title, const QString& folder,
                    const QString& filter, QFileDialog::Options options) override {
    QFileDialog dialog(parent, title, folder, filter);
    dialog.setFileMode(mode);
    dialog.setViewMode(QFileDialog::Detail);
    if (mode == QFileDialog::AnyFile) dialog.setAcceptMode(QFileDialog::AcceptSave);
    if (mode == QFileDialog::Directory) {
      dialog.setOption(QFileDialog::ShowDirsOnly);
      dialog.setOption(QFileDialog::DontResolveSymlinks);
    }
    // setOptions replaces the whole set, so the caller's options are joined to those already set;
    // otherwise the two folder options above would be lost.
    dialog.setOptions(dialog.options() | options);
    // The result is checked first because a dismissed dialog may still have a selection.
    if (dialog.exec() != QDialog::Accepted) return {};
    return dialog.selectedFiles();
  }
};

}  // namespace

UserDialogs& UserDialogs::System() {
  // Made at the first call and kept until the program ends, so callers may hold the reference but
  // must not delete it.
  static SystemDialogs dialogs;
  return dialogs;
}
