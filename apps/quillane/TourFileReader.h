// Reads a tour file into an empty tour without any widget: the tour XML
// becomes the records, every other member is written into the work folder
// under its bare file name and attached to the record it belongs to (a
// panorama with its file info and list icon, a link's model files, a photo
// hot spot's picture, the plan file). A plan member is handed on to the
// window, which shows it. At the end the links and plans decide how far
// linking went. The linking library is not told: its nodes and links come
// from the records afterwards.
#pragma once

#include <QFile>
#include <QString>

#include "apps/quillane/RoaWalker.h"
#include "apps/quillane/TourDocument.h"

// What the window does with a plan member once its file is in the work
// folder.
class TourPlanSink {
public:
  virtual ~TourPlanSink() = default;
  // A plan image (the path ends with ".png").
  virtual void PlanImageArrived(const QString& path) = 0;
  // A compressed point cloud (the path ends with ".cld").
  virtual void PointCloudArrived(const QString& path) = 0;
};

enum class TourReadResult {
  kOk,
  kCannotOpen,  // the file cannot be opened
  kEmpty,       // fewer than 2 bytes
  kFailed,      // not a tour file, a member cut short or too large, a work file not written, a bad tour XML
};

class TourFileReader {
public:
  // workDir ends in "/"; plans may be null.
  TourFileReader(TourDocument& document, const QString& workDir, TourPlanSink* plans);

  // Reads the file at path. After kFailed the work files made so far stay,
  // and so do the records that have them; linkStage is untouched.
  TourReadResult Read(const QString& path);

  // After kFailed: the path the failure names, the tour file's or that of
  // the work file that could not be written.
  const QString& failedPath() const { return failedPath_; }
  // The tour file; still open after kFailed and kEmpty, closed after kOk.
  QFile& File() { return walker_.File(); }

private:
  // False with failedPath_ set.
  bool ReadMember(const RoaMemberInfo& member);
  bool WriteWorkFile(const RoaMemberInfo& member, const QString& target);
  void AttachPanorama(const QString& path);
  void AttachLinkModel(const QString& name, const QString& path);
  void AttachPhoto(const QString& name, const QString& path);
  void AttachPlan(const QString& name, const QString& path);
  // The link stage the links and plans stand for; plan names without a
  // plan member are dropped.
  void Finish();
  // After a failure: the records whose member never came go (a panorama
  // without its file with the links that use it, a photo hot spot without
  // its picture, a plan name without its plan), so that what stays of the
  // tour can be saved again.
  TourReadResult Failed();

  TourDocument& document_;
  QString workDir_;
  TourPlanSink* plans_;
  RoaWalker walker_;
  QString path_;
  QString failedPath_;
};
