/*
 * Turns a tour document into a single file on disk. The list of source files is built from the
 * records alone; the save then writes the magic, the tour XML and one member per listed file
 * through a QSaveFile, so the order of that list is the order of the members. The outcome starts
 * as a success and can only change to a failure, which ends the copying and rules out the commit.
 */
#include "apps/quillane/TourFileWriter.h"

#include <QSaveFile>

#include "apps/quillane/RoaFormat.h"
#include "apps/quillane/RoaMemberWriter.h"
#include "apps/quillane/TourXmlWriter.h"

std::vector<RoaSourceFile> TourFileSources(const TourDocument& document) {
  std::vector<RoaSourceFile> sources;
  const auto& items = document.panoItems();
  for (const auto& item : items) sources.push_back({kRoaPanorama, item->path});
  for (const auto& link : document.panoLinks()) {
    if (!link->modelPath0.isEmpty()) sources.push_back({kRoaLinkModel, link->modelPath0});
    if (!link->modelPath1.isEmpty()) sources.push_back({kRoaLinkModel, link->modelPath1});
  }
  for (const auto& item : items)
    for (const TagLinkPhoto& photo : item->photos)
      if (!photo.src.isEmpty()) sources.push_back({kRoaPhoto, photo.src});
  for (size_t i = 0; i < items.size(); ++i) {
    const QString& plan = items[i]->plan_src;
    if (plan.isEmpty()) continue;
    // Panoramas that share a plan give one member: with plans A, B, A the third finds A at j = 0
    // and adds nothing.
    bool earlier = false;
    for (size_t j = 0; j < i && !earlier; ++j) earlier = items[j]->plan_src == plan;
    if (!earlier) sources.push_back({kRoaPlan, plan});
  }
  return sources;
}

TourSaveOutcome SaveTourFile(const QString& path, TourDocument& document, int entryIndex) {
  TourSaveOutcome outcome;
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) {
    outcome.result = TourSaveResult::kCannotCreate;
    return outcome;
  }
  if (!document.panoItems().empty()) {
    const QByteArray xml = CreateXMLString(document, entryIndex).toUtf8();
    if (!WriteRoaMagic(file) || !WriteRoaMember(file, kRoaTourXml, QLatin1String(kRoaTourXmlName), xml))
      outcome.result = TourSaveResult::kWriteFailed;
    for (const RoaSourceFile& source : TourFileSources(document)) {
      if (outcome.result != TourSaveResult::kOk) break;
      const RoaCopyResult copy = CopyFileAsRoaMember(file, source.type, source.path);
      if (copy == RoaCopyResult::kOk) continue;
      outcome.result = TourSaveResult::kWriteFailed;
      // Filled only for an unreadable source; any other failure leaves it empty.
      if (copy == RoaCopyResult::kSourceUnreadable) outcome.failedSource = source.path;
    }
  }
  // The commit is tried only after all writes went well, and its own failure counts as a failed
  // write.
  if (outcome.result != TourSaveResult::kOk || !file.commit()) {
    file.cancelWriting();
    outcome.result = TourSaveResult::kWriteFailed;
  }
  return outcome;
}
