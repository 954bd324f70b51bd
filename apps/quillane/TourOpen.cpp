// Opening a tour file into the editor's emptied tour: the records and work
// files come from the file reader, the plan members are shown as they
// arrive, and at the end the linking library gets every panorama and link
// back with its saved pose and values, without matching anything again.
#include <QFile>

#include "apps/quillane/QuillanePC.h"
#include "apps/quillane/TourFileReader.h"
#include "apps/quillane/TourXmlWriter.h"
#include "apps/shared/UserDialogs.h"
#include "libs/tessaro/Tessaro.h"

bool QuillanePC::OpenRoamFile(QString& path) {
  // A plan image is shown in the plan view; a compressed point cloud is
  // expanded by the linking library beside it (".tmp") and shown in the
  // cloud view.
  struct WindowPlans : TourPlanSink {
    explicit WindowPlans(QuillanePC& window) : window(window) {}
    void PlanImageArrived(const QString&) override { window.LoadNewPlan(); }
    void PointCloudArrived(const QString& cloud) override {
      TessaroDecompressPointCloudFile(QFile::encodeName(cloud).constData());
      window.LoadNewPntCloud();
    }
    QuillanePC& window;
  } plans(*this);

  TourFileReader reader(doc_, workDir, &plans);
  switch (reader.Read(path)) {
    case TourReadResult::kOk:
      break;
    case TourReadResult::kEmpty:
      reader.File().close();
      dialogs_.Message(this, QMessageBox::Information, tr("Open File"), tr("File ") + path + tr(" is empty!"),
                       QMessageBox::Ok, QMessageBox::Ok);
      return false;
    case TourReadResult::kCannotOpen:
      // The same warning as for a file that is not a tour.
      return OpenFileFailed(reader.File(), path);
    case TourReadResult::kFailed: {
      QString named = reader.failedPath();
      return OpenFileFailed(reader.File(), named);
    }
  }

  // The library refuses what it cannot take (a panorama whose member never
  // came, a link to it); the tour keeps them.
  for (const auto& item : doc_.panoItems())
    TessaroLoadPanoNode(QFile::encodeName(item->path).constData(), item->position_x, item->position_y,
                        item->position_z, item->vertex_x, item->vertex_y, item->direction, item->plan_center_x,
                        item->plan_center_y, QFile::encodeName(FileNamePart(item->plan_src)).constData());
  for (const auto& link : doc_.panoLinks())
    TessaroLoadPanoMatch(link->pano_id_0, link->pano_id_1, link->rot_0, link->rot_1, link->tilt_x0, link->tilt_x1,
                         link->tilt_y0, link->icon_y0, link->icon_y1, link->spacing, link->mode, link->reliability);
  return true;
}
