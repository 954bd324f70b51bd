/*
 * Shows the local server's start page, or a page built here that explains why the server doesn't
 * listen, and asks for the capture folder on the page's behalf. The page can't open a native
 * dialog itself: its request sets a flag in the core, a timer polls that flag on the window's
 * thread, and the chosen folder goes back into the core.
 */
#include "apps/miravo/MainWindow.h"

#include <QTimer>
#include <QUrl>
#include <QtWebEngineWidgets/QWebEngineView>

#include "apps/miravo/NativeServerCore.h"
#include "apps/shared/UserDialogs.h"
#include "ui_MainWindow.h"

using miravo::NativeServerCore;

// The window's icon, compiled into this library: a static library's
// resources are linked only when something names them.
static void InitResources() { Q_INIT_RESOURCE(miravo); }

// A dialogs object passed in is kept by reference, so it must outlive the window.
MainWindow::MainWindow(QWidget* parent, UserDialogs* dialogs)
    : QMainWindow(parent), ui(new Ui::MainWindow), dialogs_(dialogs ? *dialogs : UserDialogs::System()) {
  InitResources();
  ui->setupUi(this);
  QTimer* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, &MainWindow::CheckTimer);
  timer->start(100);
}

MainWindow::~MainWindow() { delete ui; }

QWebEngineView* MainWindow::WebView() { return ui->webEngine; }

// The port is filled in first and both texts then in one pass, so a "%1" inside the account isn't
// taken for a placeholder.
void MainWindow::setServerSubDir(const char* subDir, const char* account, int port) {
  ui->webEngine->setUrl(QUrl(QStringLiteral("http://127.0.0.1:%1/%2/local_%3.html")
                                 .arg(port)
                                 .arg(QString::fromUtf8(subDir), QString::fromUtf8(account))));
}

// Cause and path are escaped because they may hold "<" or "&", which would otherwise be read as
// markup.
void MainWindow::showListenFailure(int port, const QString& cause, const QString& settingsFile) {
  const QString headline = tr("Miravo cannot listen on port %1: %2").arg(port).arg(cause);
  const QString advice =
      tr("Another program (another Miravo, or a camera program's file port) may hold the port. End it, or name "
         "another port in the group [listener] of %1, and start Miravo again.")
          .arg(settingsFile);
  ui->webEngine->setHtml(QStringLiteral("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Miravo</title>"
                                        "</head><body style=\"font-family:sans-serif;margin:48px\">"
                                        "<h2 id=\"failure\">%1</h2><p>%2</p></body></html>")
                             .arg(headline.toHtmlEscaped(), advice.toHtmlEscaped()));
}

// The list is captured by value, since the lambda runs after this call has returned. With the
// window as context, it doesn't run once the window is gone.
void MainWindow::showStartupProblems(const QStringList& problems) {
  if (problems.isEmpty()) return;
  // From the event loop, once the window is shown.
  QTimer::singleShot(0, this, [this, problems] {
    dialogs_.Message(this, QMessageBox::Warning, tr("Miravo"), problems.join(QStringLiteral("\n\n")), QMessageBox::Ok,
                     QMessageBox::Ok);
  });
}

void MainWindow::CheckTimer() {
  NativeServerCore* core = NativeServerCore::s_instance;
  if (!core || !core->FolderRequested() || asking_) return;
  // The modal dialog runs its own event loop, in which this timer fires again; the flag turns
  // those calls away.
  asking_ = true;
  const QStringList chosen = dialogs_.Files(nullptr, QFileDialog::Directory, tr("Select ori File Directory"),
                                            QString::fromLocal8Bit(core->CaptureFolder().c_str()), QString());
  asking_ = false;
  QByteArray folder = chosen.isEmpty() ? QByteArray() : chosen.front().toLocal8Bit();
  // Cleared after a cancel too, or the dialog would open again 100 ms later. A text shorter than
  // two characters, such as "/", then leaves the old folder in place.
  core->ClearFolderRequest();
  if (folder.size() < 2) return;
  if (!folder.endsWith('/')) folder += '/';
  // Under the core's lock and the file link's queue lock.
  core->SetCaptureFolder(folder.toStdString());
}
