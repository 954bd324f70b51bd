// The tour editor's opening of a tour file on any bytes, without a window:
// the members go into a work folder and onto the records read from the
// tour XML. Whatever the file holds, nothing is written outside the work
// folder, every path a record gets lies in it, the plan members handed on
// are work files of their kind, and a tour that opened and saves again
// opens to the same tour text.
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "apps/quillane/TourFileReader.h"
#include "apps/quillane/TourFileWriter.h"
#include "apps/quillane/TourXmlWriter.h"
#include "tests/fuzz/FuzzScratch.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

struct CheckedPlans : TourPlanSink {
  explicit CheckedPlans(const QString& work) : work(work) {}
  void PlanImageArrived(const QString& path) override { Check(path, ".png"); }
  void PointCloudArrived(const QString& path) override { Check(path, ".cld"); }
  void Check(const QString& path, const char* ending) const {
    Require(path.startsWith(work) && path.endsWith(QLatin1String(ending)) && QFile::exists(path));
  }
  QString work;
};

bool InWork(const QString& path, const QString& work) {
  return path.startsWith(work) && !path.mid(work.size()).contains(QLatin1Char('/'));
}

// A path a member gave lies directly in the work folder; the texts of the
// tour XML (a photo's or plan's file name without its member) never start
// with the scratch folder's path.
bool MemberPathOrText(const QString& path, const QString& work) {
  return !path.startsWith(work) || InWork(path, work);
}

// A record's paths are empty, texts of the tour XML, or work files; after
// the end a plan name without any folder is gone.
void CheckRecords(const TourDocument& tour, const QString& work, bool finished) {
  for (const auto& item : tour.panoItems()) {
    Require(item->path.isEmpty() || InWork(item->path, work));
    Require(MemberPathOrText(item->plan_src, work));
    if (finished) Require(item->plan_src.isEmpty() || item->plan_src.contains('/'));
    for (const TagLinkPhoto& photo : item->photos) Require(MemberPathOrText(photo.src, work));
  }
  for (const auto& link : tour.panoLinks()) {
    Require(link->modelPath0.isEmpty() || InWork(link->modelPath0, work));
    Require(link->modelPath1.isEmpty() || InWork(link->modelPath1, work));
    Require(link->mode >= 0 && link->mode <= 2);
  }
  if (!finished) {
    // A failed open keeps only records whose files came.
    Require(tour.linkStage == 0);
    for (const auto& item : tour.panoItems()) {
      Require(!item->path.isEmpty());
      Require(item->plan_src.isEmpty() || InWork(item->plan_src, work));
      for (const TagLinkPhoto& photo : item->photos) Require(InWork(photo.src, work));
    }
    for (const auto& link : tour.panoLinks())
      Require(tour.FindPanorama(link->id0) >= 0 && tour.FindPanorama(link->id1) >= 0);
    return;
  }
  Require(tour.linkStage >= 0 && tour.linkStage <= 2);
  Require(tour.panoLinks().empty() ? tour.linkStage != 1 : tour.linkStage >= 1);
}

// Two records sharing one work file (members of the same name: the later
// replaced the earlier's file) cannot come back as they were.
bool DistinctFiles(const TourDocument& tour) {
  QStringList files;
  for (const auto& item : tour.panoItems()) {
    files << item->path;
    for (const TagLinkPhoto& photo : item->photos)
      if (!photo.src.isEmpty()) files << photo.src;
  }
  return files.removeDuplicates() == 0;
}

// Saves a tour that opened and opens the result: the same tour text.
void SaveAndOpenAgain(TourDocument& tour, const std::string& scratch) {
  if (!DistinctFiles(tour)) return;
  const QString again = QString::fromStdString(scratch) + "again.roa";
  if (SaveTourFile(again, tour, tour.entryIndex).result != TourSaveResult::kOk) return;
  const QString before = CreateXMLString(tour, tour.entryIndex);
  const QString work = QString::fromStdString(fuzzsupport::ScratchSubfolder("work2"));
  fuzzsupport::ClearFolder(work.toStdString());
  TourDocument reread;
  Require(TourFileReader(reread, work, nullptr).Read(again) == TourReadResult::kOk);
  Require(reread.panoItems().size() == tour.panoItems().size() && reread.panoLinks().size() == tour.panoLinks().size());
  Require(CreateXMLString(reread, reread.entryIndex) == before);
  QFile::remove(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string scratch = fuzzsupport::ScratchFolder();
  const std::string workFolder = fuzzsupport::ScratchSubfolder("work");
  fuzzsupport::ClearFolder(workFolder);
  const QString path = QString::fromStdString(fuzzsupport::WriteScratchFile("tour.roa", data, size));
  const QString work = QString::fromStdString(workFolder);

  TourDocument tour;
  CheckedPlans plans(work);
  TourFileReader reader(tour, work, &plans);
  const TourReadResult result = reader.Read(path);
  Require((result == TourReadResult::kEmpty) == (size < 2));
  if (result == TourReadResult::kFailed) Require(reader.failedPath() == path || InWork(reader.failedPath(), work));
  CheckRecords(tour, work, result == TourReadResult::kOk);

  // Nothing but the input and the work folders beside each other.
  for (const QString& entry : QDir(QString::fromStdString(scratch)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
    Require(entry == "tour.roa" || entry == "work" || entry == "work2");
  if (result == TourReadResult::kOk && !tour.panoItems().empty()) SaveAndOpenAgain(tour, scratch);
  return 0;
}
