// The editor window's copy of the linking library's state: the placed
// nodes into the panorama records, the matches into the link records, and
// the newest plan picture and point-cloud work file the library left in the
// work folder into their views.
#include <QDir>
#include <QFileInfo>

#include <cstring>
#include <memory>

#include "apps/quillane/HotSpotWidget.h"
#include "apps/quillane/PicWidget.h"
#include "apps/quillane/PntCloudWidget.h"
#include "apps/quillane/QuillanePC.h"
#include "apps/shared/PanoFileReader.h"
#include "libs/tessaro/Tessaro.h"

namespace {

// The most recently modified plain file of folder whose name matches
// pattern, as an absolute path; empty when there is none.
QString NewestWorkFile(const QString& folder, const QString& pattern) {
  const QFileInfoList files =
      QDir(folder).entryInfoList({pattern}, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Time);
  return files.isEmpty() ? QString() : files.first().absoluteFilePath();
}

// A name buffer of the library as text, never read past its end.
QString NameText(const char* buffer, size_t size) {
  return QString::fromLatin1(buffer, static_cast<int>(strnlen(buffer, size)));
}

}  // namespace

void QuillanePC::LoadPanoList() {
  const int n = TessaroGetPanoNodeNum();
  for (int i = 0; i < n; ++i) {
    char name[16] = {};
    double px = 0, py = 0, pz = 0, vx = 0, vy = 0, direction = 0;
    int planX = -1, planY = -1;
    char planName[256] = {};
    TessaroGetPanoNodeParas(name, &px, &py, &pz, &vx, &vy, &direction, &planX, &planY, planName, i);
    name[15] = 0;
    const int at = doc_.FindPanorama(PanoFileReader::DigiFromBase26(name));
    if (at < 0) continue;
    TagPanoItem* item = doc_.Panorama(at);
    item->position_x = px, item->position_y = py, item->position_z = pz;
    item->vertex_x = vx, item->vertex_y = vy, item->direction = direction;
    const QString plan = NameText(planName, sizeof planName);
    if (planX < 0 || planY < 0 || plan.isEmpty() || !QFileInfo::exists(workDir + plan)) continue;
    item->plan_center_x = planX;
    item->plan_center_y = planY;
    item->plan_src = workDir + plan;
  }
}

void QuillanePC::LoadLinkList() {
  // The views may show a record about to go.
  ui.widgetLink0->Clear();
  ui.widgetLink1->Clear();
  for (size_t i = doc_.panoLinks().size(); i > 0; --i) doc_.RemoveLink(i - 1);

  const int m = TessaroGetPanoMatchNum();
  for (int i = 0; i < m; ++i) {
    auto link = std::make_unique<TagPanoLink>();
    link->icon_y0 = link->icon_y1 = kThreeQuarterPi;
    link->spacing = 2.0;
    link->mode = 0;
    link->reliability = 0.0;
    int mode = 0;
    TessaroGetPanoMatchParas(link->pano_id_0, link->pano_id_1, &link->rot_0, &link->rot_1, &link->tilt_x0,
                             &link->tilt_x1, &link->tilt_y0, &link->icon_y0, &link->icon_y1, &link->spacing, &mode,
                             &link->reliability, i);
    link->mode = mode;
    link->pano_id_0[15] = link->pano_id_1[15] = 0;
    link->id0 = PanoFileReader::DigiFromBase26(link->pano_id_0);
    link->id1 = PanoFileReader::DigiFromBase26(link->pano_id_1);
    QString lower = NameText(link->pano_id_0, 16), higher = NameText(link->pano_id_1, 16);
    if (higher < lower) std::swap(lower, higher);
    const QString model = workDir + lower + "_" + higher;
    if (QFileInfo::exists(model + "_0.dat")) link->modelPath0 = model + "_0.dat";
    if (QFileInfo::exists(model + "_1.dat")) link->modelPath1 = model + "_1.dat";
    doc_.AddLink(std::move(link));
  }
}

void QuillanePC::LoadNewPlan() {
  if (!doc_.lidarMode) return;
  const QString newest = NewestWorkFile(workDir, "*.png");
  if (newest.isEmpty()) return;
  // Loaded aside: the plan view draws planImage, which a failed load would
  // leave empty.
  QImage loaded;
  if (!loaded.load(newest)) return;
  planImage = loaded;
  ui.widgetPlan->SetImage(&planImage, true);
}

void QuillanePC::LoadNewPntCloud() {
  if (!doc_.lidarMode) return;
  const QString newest = NewestWorkFile(workDir, "*.tmp");
  if (!newest.isEmpty()) ui.widgetPntCloud->LoadPntCloudFile(newest);
}

void QuillanePC::FinishAddLink() {
  LoadPanoList();
  LoadLinkList();
  LoadNewPlan();
  UpdateLinkList();
  // A manual link is an edit like any other: without the mark it would be
  // lost without a question.
  SetHasChanged();
}
