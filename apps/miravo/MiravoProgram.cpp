/*
 * Starts the program in a fixed order: translation, output folder, settings, core, then request
 * handler and listener. Trouble with the output folder doesn't stop the start; it is logged and
 * collected for a dialog. Start must succeed before OpenWindow, which needs the sub-directory, the
 * account and the listener that Start left behind. OpenWindow then chooses between the start page
 * and the page about a listener that failed.
 */
#include "apps/miravo/MiravoProgram.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTranslator>

#include <filesystem>
#include <system_error>

#include "apps/miravo/CameraManager.h"
#include "apps/miravo/NativeServerCore.h"
#include "apps/miravo/MainWindow.h"
#include "apps/shared/NativeRequestHandler.h"
#include "apps/shared/RateFloorSetting.h"
#include "platform/httpkit/HttpListener.h"

using miravo::NativeServerCore;

QByteArray OutputFolderFromSettingsText(QByteArray text, const QByteArray& fallback) {
  // Gives the last line an end too, so the search for the line feed below finds one even when the
  // file stops right after the path.
  text += "\r\n";
  const int at = text.indexOf("path=");
  if (at < 0) return fallback;
  const int start = at + 5;
  QByteArray value = text.mid(start, text.indexOf('\n', start) - start);
  // An empty line "path=" leaves just the carriage return, one character, and so takes the
  // fallback. "path=C:\Pano" passes and becomes "C:/Pano", if that folder exists.
  if (value.size() < 2) return fallback;
  if (value.endsWith('\r')) value.chop(1);
  value.replace('\\', '/');
  if (value.isEmpty() || !QDir(QString::fromLocal8Bit(value)).exists()) return fallback;
  return value;
}

// Calls the function above with an empty fallback as a test: an empty answer means the named
// folder was refused. The text is returned as the file has it, backslashes included, so the user
// can recognise it. "(empty)" stands for a blank value, because an empty return already means
// there is nothing to report.
QByteArray UnusedOutputFolderLine(const QByteArray& text) {
  const int at = text.indexOf("path=");
  if (at < 0 || !OutputFolderFromSettingsText(text, QByteArray()).isEmpty()) return QByteArray();
  QByteArray value = text.mid(at + 5, text.indexOf('\n', at + 5) < 0 ? -1 : text.indexOf('\n', at + 5) - at - 5);
  if (value.endsWith('\r')) value.chop(1);
  return value.isEmpty() ? QByteArray("(empty)") : value;
}

// The group must be closed again: Start opens "listener" on the same object, which would otherwise
// become "camera/listener".
CameraLinkSettings CameraLinkFromSettings(QSettings& settings) {
  CameraLinkSettings link;
  settings.beginGroup("camera");
  link.host = settings.value("host", QString::fromLatin1(link.host.c_str())).toString().toStdString();
  link.commandPort = settings.value("commandPort", link.commandPort).toInt();
  link.filePort = settings.value("filePort", link.filePort).toInt();
  CameraLinkTimeouts& t = link.timeouts;
  t.rate = ReadRateFloor(settings, "rateMinBytes", "rateWindowMs");
  t.exchangeMs = settings.value("commandMs", t.exchangeMs).toInt();
  settings.endGroup();
  return link;
}

MiravoProgram::MiravoProgram() = default;

// The window goes first, then the listener, which was given the handler, and the handler last.
// Deleting them here also takes them off the application's list of children, so they aren't
// deleted twice. For that the program must be destroyed before the application, as main's order of
// declaration ensures.
MiravoProgram::~MiravoProgram() {
  window_.reset();
  delete listener_;
  delete handler_;
}

bool MiravoProgram::Start(QApplication& app, const QString& appFolderIn, const QString& localeName) {
  startupProblems_.clear();
  // Only zh_CN gets Chinese; any other locale, zh_TW included, gets English texts and language
  // flag 1.
  const bool english = localeName != QLatin1String("zh_CN");
  QString appFolder = appFolderIn;
  if (!appFolder.endsWith('/')) appFolder += '/';
  translator_.reset(new QTranslator);
  // Qt keeps just the pointer, which is why the translator is a member and not a local.
  if (translator_->load(appFolder + (english ? "miravo_en.qm" : "miravo_zh.qm"))) app.installTranslator(translator_.get());

  const QByteArray folder = appFolder.toLocal8Bit();
  const QByteArray settingsFile = folder + "Miravo.ini";
  const QByteArray webFolder = folder + "Web";
  const QByteArray cameraSettings = folder + "Settings.ini";
  // The default, kept when there is no settings file or when its path isn't taken.
  outputFolder_ = folder + "Out";
  QFile file(QString::fromLocal8Bit(settingsFile));
  settingsFile_ = settingsFile;
  if (file.open(QIODevice::ReadOnly)) {
    const QByteArray text = file.readAll();
    outputFolder_ = OutputFolderFromSettingsText(text, outputFolder_);
    const QByteArray unused = UnusedOutputFolderLine(text);
    if (!unused.isEmpty()) {
      qWarning("Miravo: the output folder \"%s\" that \"path=\" names in %s is no existing folder: %s is used",
               unused.constData(), settingsFile.constData(), outputFolder_.constData());
      startupProblems_ << QCoreApplication::translate("MiravoProgram",
                                                      "The output folder \"%1\" that \"path=\" names in %2 is no "
                                                      "existing folder: %3 is used.")
                              .arg(QString::fromLocal8Bit(unused), QString::fromLocal8Bit(settingsFile),
                                   QString::fromLocal8Bit(outputFolder_));
    }
  }
  std::error_code made;
  // With the error code this overload reports a failure instead of throwing. A folder that already
  // exists is no error.
  std::filesystem::create_directories(outputFolder_.toStdString(), made);
  if (made) {
    qWarning("Miravo: cannot make the output folder %s: %s; no panorama can be stitched there",
             outputFolder_.constData(), made.message().c_str());
    startupProblems_ << QCoreApplication::translate("MiravoProgram",
                                                    "Cannot make the output folder %1: %2; no panorama can be "
                                                    "stitched there.")
                            .arg(QString::fromLocal8Bit(outputFolder_), QString::fromLocal8Bit(made.message().c_str()));
  }

  QSettings* settings = new QSettings(QString::fromLocal8Bit(settingsFile), QSettings::IniFormat, &app);
  const CameraLinkSettings camera = CameraLinkFromSettings(*settings);
  // Left open on purpose for the listener, which gets this object below and so finds its keys
  // inside the group.
  settings->beginGroup("listener");

  CameraManager::Startup();
  // Panoramas and JPEGs share the output folder. If a core already exists, that one comes back and
  // these arguments have no effect.
  NativeServerCore* core = NativeServerCore::CreateInstance(
      5, english ? 1 : 0, 10, webFolder.constData(), outputFolder_.constData(), outputFolder_.constData(),
      cameraSettings.constData(), camera.CommandAddress().c_str(), camera.FileAddress().c_str(), 4, 6);
  if (!core) return false;
  core->SetLinkTimeouts(camera.timeouts);
  subDir_ = QByteArray::fromStdString(core->SubDir());
  account_ = QByteArray::fromStdString(core->Account());
  handler_ = new NativeRequestHandler<NativeServerCore>(&app);
  listener_ = new httpkit::HttpListener(settings, handler_, &app);
  return true;
}

int MiravoProgram::Port() const { return listener_ ? listener_->port() : 0; }

// A second call replaces the window of the first. The caller shows it, but this object keeps
// owning it.
MainWindow* MiravoProgram::OpenWindow(UserDialogs* dialogs) {
  window_.reset(new MainWindow(nullptr, dialogs));
  window_->setMinimumSize(1920, 1000);
  window_->showStartupProblems(startupProblems_);
  if (listener_ && !listener_->isListening()) {
    // Names the port that was asked for, since none was bound.
    window_->showListenFailure(listener_->settings().port, listener_->failure(), QString::fromLocal8Bit(settingsFile_));
    return window_.get();
  }
  window_->setServerSubDir(subDir_.constData(), account_.constData(), Port());
  return window_.get();
}

void MiravoProgram::CloseWindow() { window_.reset(); }
