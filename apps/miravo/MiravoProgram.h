// Miravo's start-up, apart from the application object and its event loop:
// translation, the folders (an optional "path=" line of the settings file
// names the output folder), the settings file's "camera" and "listener"
// groups, the camera build of the local API core, the HTTP listener and the
// window.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

#include "apps/miravo/CameraLinkSettings.h"

class QApplication;
class QSettings;
class QTranslator;
class MainWindow;
class UserDialogs;
template <typename Core>
class NativeRequestHandler;
namespace miravo {
class NativeServerCore;
}
namespace httpkit {
class HttpListener;
}

// The output folder that the settings text names: the text behind the first
// "path=" up to the next line feed, at least two characters (a carriage
// return counts) and less a final carriage return, with "\" turned into
// "/"; fallback when there is none or it names no existing folder.
QByteArray OutputFolderFromSettingsText(QByteArray text, const QByteArray& fallback);

// The text behind the first "path=" of the settings text up to its line's
// end (less a carriage return), when the output folder it names is not
// taken: the line that says so names it. Empty when the text has no such
// line or its folder is the output folder.
QByteArray UnusedOutputFolderLine(const QByteArray& text);

// The camera's address and ports from the settings' group "camera" (keys
// "host", "commandPort", "filePort"); CameraLinkSettings' defaults for
// missing keys.
CameraLinkSettings CameraLinkFromSettings(QSettings& settings);

class MiravoProgram {
public:
  MiravoProgram();
  // Closes the listener and ends the handler before the core may go.
  ~MiravoProgram();

  // Runs the start-up for the application folder appFolder and the system
  // locale's name; false when the core cannot be created. The settings
  // object, handler and listener have the application as parent.
  bool Start(QApplication& app, const QString& appFolder, const QString& localeName);
  // Creates the window and loads the start page in it (not shown yet);
  // dialogs as MainWindow's.
  MainWindow* OpenWindow(UserDialogs* dialogs = nullptr);
  void CloseWindow();
  // The port the listener bound (the free one chosen for port 0).
  int Port() const;
  const QByteArray& OutputFolder() const { return outputFolder_; }
  // What start-up could not use, as the window shows it.
  const QStringList& StartupProblems() const { return startupProblems_; }

private:
  std::unique_ptr<QTranslator> translator_;
  std::unique_ptr<MainWindow> window_;
  NativeRequestHandler<miravo::NativeServerCore>* handler_ = nullptr;
  httpkit::HttpListener* listener_ = nullptr;
  QByteArray outputFolder_;
  QByteArray settingsFile_;
  QByteArray subDir_;
  QByteArray account_;
  QStringList startupProblems_;
};
