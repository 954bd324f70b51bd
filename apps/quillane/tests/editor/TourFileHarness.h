// What the tests of the tour file commands share: tour files built member by
// member, file bytes, the members a tour file holds, and a viewer launcher
// that records what it was asked to start.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

#include "apps/quillane/RoaMemberWriter.h"
#include "apps/quillane/RoaWalker.h"
#include "apps/quillane/ViewerLauncher.h"
#include "apps/quillane/tests/editor/EditorHarness.h"

namespace editortest {

struct RecordingLauncher : ViewerLauncher {
  bool StartDetached(const QString& program, const QStringList& arguments) override {
    started.push_back({program, arguments});
    return true;
  }
  struct Start {
    QString program;
    QStringList arguments;
  };
  std::vector<Start> started;
};

// A tour file's bytes: the magic and the members in order.
class RoaBytes {
public:
  RoaBytes() {
    buffer_.open(QIODevice::WriteOnly);
    WriteRoaMagic(buffer_);
  }
  RoaBytes& Add(uint16_t type, const QString& name, const QByteArray& data) {
    WriteRoaMember(buffer_, type, name, data);
    return *this;
  }
  RoaBytes& AddFile(uint16_t type, const QString& path) {
    CopyFileAsRoaMember(buffer_, type, path);
    return *this;
  }
  const QByteArray& bytes() const { return bytes_; }

private:
  QByteArray bytes_;
  QBuffer buffer_{&bytes_};
};

inline bool WriteFileBytes(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline QByteArray FileBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A panorama whose only stored tile is the level-0 one (its list icon):
// cheap to add and to show.
inline testsupport::PanoTestOptions IconOnlyPanoOptions(const std::string& identifier) {
  testsupport::PanoTestOptions o = PanoOptions(identifier, false, Tiles::kFlat);
  const auto flat = o.tileBytes;
  o.tileBytes = [flat](int level, int column, int row) {
    return level == 0 ? flat(level, column, row) : std::vector<uint8_t>();
  };
  return o;
}

// Such a panorama's file under the editor's temporary folder.
inline QString IconOnlyPano(Editor& e, const QString& relative, const std::string& identifier) {
  const QString path = e.root.path() + "/" + relative;
  return testsupport::WritePanoTestFile(QFile::encodeName(path).toStdString(), IconOnlyPanoOptions(identifier)) ? path
                                                                                                               : QString();
}

// Type and name of every member; empty for a file that is no tour file.
inline std::vector<std::pair<uint16_t, QString>> RoaMembers(const QString& path) {
  std::vector<std::pair<uint16_t, QString>> members;
  RoaWalker walker;
  if (walker.Open(path) != RoaWalkResult::kEnd) return members;
  RoaMemberInfo member;
  while (walker.Next(&member) == RoaWalkResult::kMember) members.push_back({member.type, member.name});
  return members;
}

}  // namespace editortest
