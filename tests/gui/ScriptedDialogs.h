// A stand-in for the desktop programs' dialogs: every dialog a window opens
// is recorded (kind, title, text, buttons) and answered from the queues the
// test filled; an empty queue answers with the default button, or with no
// files.
#pragma once

#include <QList>
#include <QStringList>

#include <deque>
#include <functional>

#include "apps/shared/UserDialogs.h"

namespace testsupport {

class ScriptedDialogs : public UserDialogs {
public:
  struct Shown {
    QString kind;  // "information", "warning", "question", "critical", "files"
    QString title;
    QString text;  // the message; for file dialogs the folder and filter
    QMessageBox::StandardButtons buttons;
    QFileDialog::Options options;  // file dialogs: the options the caller added
  };

  QMessageBox::StandardButton Message(QWidget*, QMessageBox::Icon icon, const QString& title, const QString& text,
                                      QMessageBox::StandardButtons buttons,
                                      QMessageBox::StandardButton defaultButton) override {
    static const char* const kinds[] = {"none", "information", "warning", "critical", "question"};
    const int k = static_cast<int>(icon);
    shown.push_back({kinds[k >= 0 && k <= 4 ? k : 0], title, text, buttons, QFileDialog::Options()});
    if (onShown) onShown(shown.back());
    if (answers.empty()) return defaultButton;
    const QMessageBox::StandardButton answer = answers.front();
    answers.pop_front();
    return answer;
  }

  QStringList Files(QWidget*, QFileDialog::FileMode, const QString& title, const QString& folder,
                    const QString& filter, QFileDialog::Options options = QFileDialog::Options()) override {
    shown.push_back({"files", title, folder + "|" + filter, QMessageBox::NoButton, options});
    if (onShown) onShown(shown.back());
    if (files.empty()) return {};
    const QStringList chosen = files.front();
    files.pop_front();
    return chosen;
  }

  // Called while each dialog is up (before it is answered), to look at the
  // window behind it.
  std::function<void(const Shown&)> onShown;
  std::deque<QMessageBox::StandardButton> answers;
  std::deque<QStringList> files;
  QList<Shown> shown;
};

}  // namespace testsupport
