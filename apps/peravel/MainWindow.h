// Peravel's window: one web view that shows the start page of the viewer's
// local API core, and a 100 ms timer that shows the folder dialog when the
// page asks for another panorama folder (a "src" request), then loads the
// page again so that it lists the new folder.
#pragma once

#include <QMainWindow>
#include <QString>

class QWebEngineView;
namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow {
  Q_OBJECT
public:
  explicit MainWindow(QWidget* parent = nullptr);
  ~MainWindow() override;

  // Stores the core's SubDir (UTF-8) and the listener's port and loads the
  // start page http://127.0.0.1:port/SubDir/local_.html.
  void setServerSubDir(const char* subDir, int port);
  QWebEngineView* WebView();

public slots:
  void CheckTimer();

private:
  void LoadStartPage();

  Ui::MainWindow* ui;
  QString subDir_;
  unsigned port_ = 80;
  // The timer keeps running while the modal dialog is open: one dialog at a time.
  bool asking_ = false;
};
