// The application object that the network managers of the shared tests
// need, made once, without plug-ins: requests to 127.0.0.1 need no network
// bearer (whose plug-ins would wait on D-Bus).
#pragma once

#include <QCoreApplication>

namespace sharedtest {

inline void NetworkTestApp() {
  static int argc = 1;
  static char name[] = "shared_tests";
  static char* argv[] = {name, nullptr};
  if (QCoreApplication::instance()) return;
  QCoreApplication::setLibraryPaths({});
  new QCoreApplication(argc, argv);
  QCoreApplication::setLibraryPaths({});
}

}  // namespace sharedtest
