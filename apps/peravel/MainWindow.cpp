/*
 * Shows the local core's start page in a web view and polls the core for a request to choose
 * another folder. Such a request merely raises a flag in the core; the timer sees it on the
 * window's own thread, where a dialog may be opened. SetPanoFileDir then hands the answer back and
 * lowers the flag.
 */
#include "apps/peravel/MainWindow.h"

#include <QFileDialog>
#include <QTimer>
#include <QUrl>
#include <QtWebEngineWidgets/QWebEngineView>

#include "apps/peravel/NativeServerCore.h"
#include "ui_MainWindow.h"

using peravel::NativeServerCore;

// The window's icon, compiled into this library: a static library's resources
// are linked only when something names them.
static void InitResources() { Q_INIT_RESOURCE(peravel); }

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), ui(new Ui::MainWindow) {
  InitResources();
  ui->setupUi(this);
  QTimer* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, &MainWindow::CheckTimer);
  timer->start(100);
}

MainWindow::~MainWindow() { delete ui; }

QWebEngineView* MainWindow::WebView() { return ui->webEngine; }

void MainWindow::setServerSubDir(const char* subDir, int port) {
  subDir_ = QString::fromUtf8(subDir);
  port_ = static_cast<unsigned>(port);
  LoadStartPage();
}

void MainWindow::LoadStartPage() {
  ui->webEngine->setUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/%2/local_.html").arg(port_).arg(subDir_)));
}

void MainWindow::CheckTimer() {
  NativeServerCore* core = NativeServerCore::s_instance;
  if (!core || !core->FolderRequested() || asking_) return;
  asking_ = true;
  const QString chosen = QFileDialog::getExistingDirectory(
      nullptr, tr("Select pno Or roa File Directory"), QString::fromLocal8Bit(core->PanoFolder().c_str()),
      QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
  asking_ = false;
  QByteArray folder = chosen.toLocal8Bit();
  if (folder.size() < 2) {
    // A cancelled dialog gives an empty name. Null keeps the present folder but still lowers the
    // request flag; without this call the next tick would open the dialog again.
    core->SetPanoFileDir(nullptr);
    return;
  }
  if (!folder.endsWith('/')) folder += '/';
  core->SetPanoFileDir(folder.constData());
  LoadStartPage();
}
