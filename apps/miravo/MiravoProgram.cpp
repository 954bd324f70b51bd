#include "apps/miravo/MiravoProgram.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTranslator>

#include "apps/miravo/CameraManager.h"
#include "apps/miravo/NativeServerCore.h"
#include "apps/miravo/MainWindow.h"
#include "apps/shared/NativeRequestHandler.h"
#include "apps/shared/RateFloorSetting.h"
#include "platform/httpkit/HttpListener.h"

QByteArray OutputFolderFromSettingsText(QByteArray text, const QByteArray& fallback) {
  text += "\r\n";
  const int at = text.indexOf("path=");
  if (at < 0) return fallback;
  const int start = at + 5;
  QByteArray value = text.mid(start, text.indexOf('\n', start) - start);
  if (value.size() < 2) return fallback;
  if (value.endsWith('\r')) value.chop(1);
  value.replace('\\', '/');
  if (value.isEmpty() || !QDir(QString::fromLocal8Bit(value)).exists()) return fallback;
  return value;
}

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

MiravoProgram::~MiravoProgram() {
  window_.reset();
  delete listener_;
  delete handler_;
}

bool MiravoProgram::Start(QApplication& app, const QString& appFolderIn, const QString& localeName) {
  const bool english = localeName != QLatin1String("zh_CN");
  QString appFolder = appFolderIn;
  if (!appFolder.endsWith('/')) appFolder += '/';
  translator_.reset(new QTranslator);
  if (translator_->load(appFolder + (english ? "miravo_en.qm" : "miravo_zh.qm"))) app.installTranslator(translator_.get());

  const QByteArray folder = appFolder.toLocal8Bit();
  const QByteArray settingsFile = folder + "Miravo.ini";
  const QByteArray webFolder = folder + "Web";
  const QByteArray cameraSettings = folder + "Settings.ini";
  outputFolder_ = folder + "Out";
  QFile file(QString::fromLocal8Bit(settingsFile));
  if (file.open(QIODevice::ReadOnly)) outputFolder_ = OutputFolderFromSettingsText(file.readAll(), outputFolder_);
  QDir().mkpath(QString::fromLocal8Bit(outputFolder_));

  QSettings* settings = new QSettings(QString::fromLocal8Bit(settingsFile), QSettings::IniFormat, &app);
  const CameraLinkSettings camera = CameraLinkFromSettings(*settings);
  settings->beginGroup("listener");

  CameraManager::Startup();
  NativeServerCore* core = NativeServerCore::CreateInstance(
      5, english ? 1 : 0, 10, webFolder.constData(), outputFolder_.constData(), outputFolder_.constData(),
      cameraSettings.constData(), camera.CommandAddress().c_str(), camera.FileAddress().c_str(), 4, 6);
  if (!core) return false;
  core->SetLinkTimeouts(camera.timeouts);
  subDir_ = QByteArray::fromStdString(core->SubDir());
  account_ = QByteArray::fromStdString(core->Account());
  handler_ = new NativeRequestHandler(&app);
  listener_ = new httpkit::HttpListener(settings, handler_, &app);
  return true;
}

int MiravoProgram::Port() const { return listener_ ? listener_->port() : 0; }

MainWindow* MiravoProgram::OpenWindow(UserDialogs* dialogs) {
  window_.reset(new MainWindow(nullptr, dialogs));
  window_->setMinimumSize(1920, 1000);
  window_->setServerSubDir(subDir_.constData(), account_.constData(), Port());
  return window_.get();
}

void MiravoProgram::CloseWindow() { window_.reset(); }
