// Starts the viewer program a preview shows the tour in: detached, with the
// arguments handed over as a list (no shell reads them), the editor neither
// waiting for it nor reading its output. Tests hand the window a stand-in
// that records the command.
#pragma once

#include <QString>
#include <QStringList>

class ViewerLauncher {
public:
  virtual ~ViewerLauncher() = default;
  // False when the program could not be started.
  virtual bool StartDetached(const QString& program, const QStringList& arguments) = 0;

  // Starts real processes.
  static ViewerLauncher& System();
};
