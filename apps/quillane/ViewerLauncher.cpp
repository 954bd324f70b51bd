/*
 * Starts the viewer through Qt's detached process call, using one shared launcher that System()
 * creates on first use.
 */
#include "apps/quillane/ViewerLauncher.h"

#include <QProcess>

namespace {

class ProcessLauncher : public ViewerLauncher {
public:
  bool StartDetached(const QString& program, const QStringList& arguments) override {
    return QProcess::startDetached(program, arguments);
  }
};

}  // namespace

ViewerLauncher& ViewerLauncher::System() {
  static ProcessLauncher launcher;
  return launcher;
}
