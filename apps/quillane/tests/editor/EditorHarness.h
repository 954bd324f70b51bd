// The tour editor's window under test: temporary program, work and output
// folders handed to Init, scripted dialogs, small panorama files, and the
// window's state that no caller needs.
#pragma once

#include <QDir>
#include <QListWidget>
#include <QCoreApplication>
#include <QTemporaryDir>

#include <memory>
#include <string>

#include "apps/quillane/QuillanePC.h"
#include "tests/gui/ScriptedDialogs.h"
#include "tests/support/PanoTestWriter.h"
#include "tests/support/TestJpeg.h"

struct QuillanePCTestAccess {
  static Ui_QuillanePCClass& Form(QuillanePC& w) { return w.ui; }
  static TourDocument& Document(QuillanePC& w) { return w.doc_; }
  static QImage& PanoImage(QuillanePC& w) { return w.panoImage; }
  static QImage& PhotoImage(QuillanePC& w) { return w.photoImage; }
  static QString WorkDir(const QuillanePC& w) { return w.workDir; }
  static const QImage& Marker(const QuillanePC& w, int index) { return w.markerImages[index]; }
  static UploadManager* UploadDialog(QuillanePC& w) { return w.uploadManager; }
  static UploadSettings& Upload(QuillanePC& w) { return w.uploadSettings; }
  // The wait between two queries of the upload's panorama list.
  static void UploadWait(QuillanePC& w, int ms) { w.Waitms(ms); }
  // The link views' images, the plan picture and the manual-link dialog.
  static QImage& LinkImage(QuillanePC& w, int side) { return side == 0 ? w.linkImage0 : w.linkImage1; }
  static QImage& PlanImage(QuillanePC& w) { return w.planImage; }
  static PanoMatchEditor* MatchEditor(QuillanePC& w) { return w.panoMatchEditor; }
  static void UpdateLinkList(QuillanePC& w) { w.UpdateLinkList(); }
  static QuillanePC::MergeArguments MergeArguments(const QuillanePC& w) { return w.MapMergeArguments(); }
  // The tour's file and the program a preview starts.
  static QString& RoaPath(QuillanePC& w) { return w.roaPath; }
  static void SetViewerLauncher(QuillanePC& w, ViewerLauncher* launcher) { w.viewerLauncher = launcher; }
};

namespace editortest {

using Access = QuillanePCTestAccess;

// Fixture panoramas: every tile one flat JPEG (cheap to build), or the
// writer's own colour per tile.
enum class Tiles { kFlat, kPerTile, kLevel0Missing, kLevel0Garbage };

inline testsupport::PanoTestOptions PanoOptions(const std::string& identifier, bool lidar, Tiles tiles) {
  testsupport::PanoTestOptions o;
  o.identifier = identifier;
  o.pointCloud = o.plan = o.depthGrid = lidar;
  if (tiles == Tiles::kPerTile) return o;
  static const std::vector<uint8_t> flat = testsupport::MakeTestJpeg(256, 256, 7, 80);
  o.tileBytes = [tiles](int level, int, int) -> std::vector<uint8_t> {
    if (level == 0 && tiles == Tiles::kLevel0Missing) return {};
    if (level == 0 && tiles == Tiles::kLevel0Garbage) return {0xFF, 0xD8, 0x01, 0x02, 0x03, 0x04, 0x05};
    return flat;
  };
  return o;
}

// The window (the test program's main keeps Qt's network bearer plug-ins
// away, see tests/gui/QtTestMain.cpp).
inline std::unique_ptr<QuillanePC> MakeWindow(UserDialogs* dialogs) {
  return std::make_unique<QuillanePC>(nullptr, dialogs);
}

class Editor {
public:
  Editor() : window(MakeWindow(&dialogs)) {
    appDir = root.path() + "/app/";
    workDir = root.path() + "/work/";
    outDir = root.path() + "/out/";
    viewer = appDir + "Peravel";
    for (const QString& d : {appDir, workDir, workDir + "Preview/", outDir}) QDir().mkpath(d);
    window->Init(appDir, workDir, outDir, viewer);
  }

  // Writes a panorama file under the temporary folder (sub-folders made).
  QString Pano(const QString& relative, const std::string& identifier, bool lidar = false,
               Tiles tiles = Tiles::kFlat) {
    const QString path = root.path() + "/" + relative;
    QDir().mkpath(QFileInfo(path).path());
    if (!testsupport::WritePanoTestFile(QFile::encodeName(path).toStdString(), PanoOptions(identifier, lidar, tiles)))
      return QString();
    return path;
  }

  // Runs AddPano with the dialog answering these files.
  void Add(const QStringList& files) {
    dialogs.files.push_back(files);
    window->AddPano();
  }

  Ui_QuillanePCClass& form() { return Access::Form(*window); }
  TourDocument& doc() { return Access::Document(*window); }
  int messages() const {
    int n = 0;
    for (const auto& s : dialogs.shown) n += s.kind != "files";
    return n;
  }

  QTemporaryDir root;
  QString appDir, workDir, outDir, viewer;
  testsupport::ScriptedDialogs dialogs;
  std::unique_ptr<QuillanePC> window;
};

}  // namespace editortest
