// Miravo's window: one web view that shows the start page of the camera
// build of the local API core, and a 100 ms timer that asks for the capture
// folder when the page switched the source to a local folder (a "src"
// request).
#pragma once

#include <QMainWindow>
#include <QStringList>

class QWebEngineView;
class UserDialogs;
namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow {
  Q_OBJECT
public:
  // dialogs: the dialogs to show; the real ones when null.
  explicit MainWindow(QWidget* parent = nullptr, UserDialogs* dialogs = nullptr);
  ~MainWindow() override;

  // Loads the start page http://127.0.0.1:port/SubDir/local_account.html.
  void setServerSubDir(const char* subDir, const char* account, int port);
  // In place of the start page when the local server does not listen: a
  // page that says so, with the port, the cause and the settings file.
  void showListenFailure(int port, const QString& cause, const QString& settingsFile);
  // What start-up could not use (the output folder), in a warning dialog
  // over the window once it is on the screen; nothing when problems is
  // empty.
  void showStartupProblems(const QStringList& problems);
  QWebEngineView* WebView();

public slots:
  void CheckTimer();

private:
  Ui::MainWindow* ui;
  UserDialogs& dialogs_;
  // The timer goes on while the modal dialog is open: one dialog at a time.
  bool asking_ = false;
};
