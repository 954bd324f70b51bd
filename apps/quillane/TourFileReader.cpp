#include "apps/quillane/TourFileReader.h"

#include <QByteArray>
#include <QFileInfo>
#include <QImage>

#include <algorithm>

#include "apps/quillane/PanoThumbnail.h"
#include "apps/quillane/RoaFormat.h"
#include "apps/quillane/TourXmlReader.h"
#include "apps/quillane/TourXmlWriter.h"
#include "apps/shared/PanoFileReader.h"

namespace {

constexpr int64_t kCopyChunk = 1 << 20;

// The common start of a link's two model file names: the lower of its two
// identifier texts, "_", the higher.
QString LinkModelStem(const TagPanoLink& link) {
  const QString a = LinkIdText(link.pano_id_0), b = LinkIdText(link.pano_id_1);
  return std::min(a, b) + QLatin1Char('_') + std::max(a, b);
}

}  // namespace

TourFileReader::TourFileReader(TourDocument& document, const QString& workDir, TourPlanSink* plans)
    : document_(document), workDir_(workDir), plans_(plans) {}

TourReadResult TourFileReader::Read(const QString& path) {
  path_ = path;
  failedPath_.clear();
  switch (walker_.Open(path)) {
    case RoaWalkResult::kEnd:
      break;
    case RoaWalkResult::kCannotOpen:
      return TourReadResult::kCannotOpen;
    case RoaWalkResult::kEmpty:
      return TourReadResult::kEmpty;
    default:
      failedPath_ = path;
      return Failed();
  }
  RoaMemberInfo member;
  RoaWalkResult step;
  while ((step = walker_.Next(&member)) == RoaWalkResult::kMember)
    if (!ReadMember(member)) return Failed();
  if (step != RoaWalkResult::kEnd) {
    // A member without a usable file name (empty, "." or "..") cannot
    // become a work file: the failure names the work folder.
    failedPath_ = step == RoaWalkResult::kBadName ? workDir_ : path;
    return Failed();
  }
  walker_.File().close();
  Finish();
  return TourReadResult::kOk;
}

bool TourFileReader::ReadMember(const RoaMemberInfo& member) {
  QFile& file = walker_.File();
  if (member.type == kRoaTourXml) {
    // Parsed where it lies; it is not a work file.
    const QByteArray xml = file.seek(member.offset) ? file.read(member.size) : QByteArray();
    if (xml.size() != static_cast<int>(member.size) || ReadTourXml(xml, document_) != TourXmlResult::kOk) {
      failedPath_ = path_;
      return false;
    }
    return true;
  }
  const QString target = workDir_ + member.name;
  if (!WriteWorkFile(member, target)) return false;
  switch (member.type) {
    case kRoaPanorama:
      AttachPanorama(target);
      break;
    case kRoaLinkModel:
      AttachLinkModel(member.name, target);
      break;
    case kRoaPhoto:
      AttachPhoto(member.name, target);
      break;
    case kRoaPlan:
      AttachPlan(member.name, target);
      break;
    default:
      break;  // kept in the work folder, nothing refers to it
  }
  return true;
}

// Copies the member's data in bounded chunks. A write that comes short
// names the work file, a read that comes short the tour file.
bool TourFileReader::WriteWorkFile(const RoaMemberInfo& member, const QString& target) {
  QFile& file = walker_.File();
  // A tour file kept in the work folder must not be overwritten by one of
  // its own members while it is read.
  const QString self = QFileInfo(path_).canonicalFilePath();
  if (!self.isEmpty() && QFileInfo(target).canonicalFilePath() == self) {
    failedPath_ = target;
    return false;
  }
  QFile out(target);
  if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    failedPath_ = target;
    return false;
  }
  if (!file.seek(member.offset)) {
    failedPath_ = path_;
    return false;
  }
  QByteArray chunk;
  for (int64_t left = member.size; left > 0;) {
    chunk.resize(static_cast<int>(std::min(kCopyChunk, left)));
    if (file.read(chunk.data(), chunk.size()) != chunk.size()) {
      failedPath_ = path_;
      return false;
    }
    if (out.write(chunk) != chunk.size()) {
      failedPath_ = target;
      return false;
    }
    left -= chunk.size();
  }
  if (!out.flush()) {
    failedPath_ = target;
    return false;
  }
  return true;
}

void TourFileReader::AttachPanorama(const QString& path) {
  PanoFileReader reader;
  if (reader.OpenPanoFile(QFile::encodeName(path).constData()) != 0) return;
  const int index = document_.FindPanorama(reader.GetPanoID());
  if (index < 0) return;
  TagPanoItem* item = document_.Panorama(static_cast<size_t>(index));
  item->fileInfo = reader.GetPanoramaFileInfo();
  item->base_name = FileNamePart(path);
  item->base_name.chop(4);
  item->path = path;
  const QImage thumbnail = PanoListThumbnail(reader);
  if (!thumbnail.isNull()) item->thumbnail = thumbnail;
}

void TourFileReader::AttachLinkModel(const QString& name, const QString& path) {
  for (size_t i = 0; i < document_.panoLinks().size(); ++i) {
    TagPanoLink* link = document_.Link(i);
    const QString stem = LinkModelStem(*link);
    if (name == stem + QLatin1String("_0.dat"))
      link->modelPath0 = path;
    else if (name == stem + QLatin1String("_1.dat"))
      link->modelPath1 = path;
    else
      continue;
    // A hand link with a wall model counts as an automatic one.
    if (link->mode == 1) link->mode = 0;
  }
}

void TourFileReader::AttachPhoto(const QString& name, const QString& path) {
  for (size_t i = 0; i < document_.panoItems().size(); ++i)
    for (TagLinkPhoto& photo : document_.Panorama(i)->photos) {
      if (photo.src != name) continue;
      photo.src = path;
      const QImage picture(path);
      if (!picture.isNull()) {
        photo.width = picture.width();
        photo.height = picture.height();
      }
      return;
    }
}

void TourFileReader::AttachPlan(const QString& name, const QString& path) {
  document_.lidarMode = true;
  for (size_t i = 0; i < document_.panoItems().size(); ++i) {
    TagPanoItem* item = document_.Panorama(i);
    if (item->plan_src == name) item->plan_src = path;
  }
  if (!plans_) return;
  if (path.endsWith(QLatin1String(".png")))
    plans_->PlanImageArrived(path);
  else if (path.endsWith(QLatin1String(".cld")))
    plans_->PointCloudArrived(path);
}

void TourFileReader::Finish() {
  if (!document_.panoLinks().empty()) document_.linkStage = 1;
  for (size_t i = 0; i < document_.panoItems().size(); ++i) {
    QString& plan = document_.Panorama(i)->plan_src;
    if (plan.isEmpty()) continue;
    if (!plan.contains(QLatin1Char('/')))
      plan.clear();
    else if (plan.endsWith(QLatin1String("00000000.png")) || plan.endsWith(QLatin1String("00000000.cld")))
      document_.linkStage = 2;
  }
}

TourReadResult TourFileReader::Failed() {
  const auto& items = document_.panoItems();
  const uint64_t entryId =
      document_.entryIndex >= 0 && static_cast<size_t>(document_.entryIndex) < items.size()
          ? items[static_cast<size_t>(document_.entryIndex)]->id
          : 0;
  // A picture or plan that came is a file of the work folder; anything
  // else is a name the tour text gave.
  const auto came = [this](const QString& file) { return file.startsWith(workDir_) && QFileInfo(file).isFile(); };
  for (size_t i = items.size(); i-- > 0;) {
    if (items[i]->path.isEmpty()) {
      document_.RemovePanorama(i);
      continue;
    }
    TagPanoItem* item = document_.Panorama(i);
    auto& photos = item->photos;
    photos.erase(std::remove_if(photos.begin(), photos.end(), [&](const TagLinkPhoto& photo) { return !came(photo.src); }),
                 photos.end());
    if (!came(item->plan_src)) item->plan_src.clear();
  }
  for (size_t i = document_.panoLinks().size(); i-- > 0;) {
    const TagPanoLink& link = *document_.panoLinks()[i];
    if (document_.FindPanorama(link.id0) < 0 || document_.FindPanorama(link.id1) < 0) document_.RemoveLink(i);
  }
  document_.entryIndex = std::max(0, document_.FindPanorama(entryId));
  return TourReadResult::kFailed;
}
