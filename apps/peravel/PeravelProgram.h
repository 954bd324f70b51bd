// Peravel's start-up, apart from the application object and its event
// loop: translation, the folders (a file named on the command line selects
// its folder and is listed first), the settings file, a free port, the
// viewer's local API core, the HTTP listener and the window.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <set>
#include <string>

class QApplication;
class QSettings;
class QTranslator;
class MainWindow;

// The names of the settings file, web folder and panorama folder, and the
// open-file name, from the application folder (ending in "/") and the
// command line.
struct PeravelPaths {
  QByteArray settingsFile, webFolder, panoFolder, openFile;
};
PeravelPaths PeravelPathsFor(const QString& appFolder, int argc, char** argv);

// Why the file named on the command line cannot be shown before it is read:
// it cannot be had (the system's words), is no regular file, or its name
// ends neither in ".pno" nor in ".roa". Empty when it may be shown (a
// damaged one is named when the folder is read).
std::string OpenFileProblem(const QByteArray& openFile);

// port when no IPv4 or IPv6 TCP socket of this computer listens on it (or
// the tables cannot be read); else the next port on that none listens on
// and that is not the shipped port of another program of the suite (8080,
// 8081, 8083). With stepOn, that next port even when port itself is free
// (it was found free, and then taken before it was bound).
int FirstUntakenPort(int port, bool stepOn = false);
// The same choice, given the ports listened on.
int FirstUntakenPort(int port, bool stepOn, const std::set<int>& listening);

class PeravelProgram {
public:
  PeravelProgram();
  ~PeravelProgram();

  // Runs the start-up for the application folder appFolder; false when the
  // core cannot be created. The settings object, handler and listener
  // belong to the application.
  bool Start(QApplication& app, const QString& appFolder, int argc, char** argv);
  // Creates the window and loads the start page in it (not shown yet).
  MainWindow* OpenWindow();
  int Port() const { return port_; }

private:
  std::unique_ptr<QTranslator> translator_;
  std::unique_ptr<MainWindow> window_;
  QByteArray subDir_;
  int port_ = 0;
};
