// The tour editor's readers on any bytes: the tour XML reader on the input
// as a text, and the tour file walk on the input as a file, every tour XML
// member of it read as well. A walk yields only members that lie inside the
// file. A tour text that reads, written, read again and written again,
// gives the same text twice (after the panorama, photo and plan files a
// tour file would carry have been given to the records).
#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "apps/quillane/RoaFormat.h"
#include "apps/quillane/RoaWalker.h"
#include "apps/quillane/TourXmlReader.h"
#include "apps/quillane/TourXmlWriter.h"
#include "stitch/core/Base26.h"
#include "tests/fuzz/FuzzScratch.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// What the members of a tour file give the records read from its text.
void AsIfMembersArrived(TourDocument& tour) {
  for (size_t i = 0; i < tour.panoItems().size(); ++i) {
    TagPanoItem* item = tour.Panorama(i);
    const std::string id = GetStrBase26(item->id);
    std::memcpy(item->fileInfo.pano_id, id.c_str(), id.size() + 1);
    if (!item->plan_src.isEmpty()) item->plan_src = QStringLiteral("/w/") + item->plan_src;
    for (TagLinkPhoto& photo : item->photos)
      if (!photo.src.isEmpty()) photo.src = QStringLiteral("/w/") + photo.src;
  }
}

void CheckInvariants(const TourDocument& tour) {
  const auto& items = tour.panoItems();
  for (size_t i = 0; i < items.size(); ++i) Require(tour.FindPanorama(items[i]->id) == static_cast<int>(i));
  const auto& links = tour.panoLinks();
  for (size_t i = 0; i < links.size(); ++i) {
    Require(links[i]->id0 != links[i]->id1);
    Require(strnlen(links[i]->pano_id_0, 16) <= 15 && strnlen(links[i]->pano_id_1, 16) <= 15);
    for (size_t j = 0; j < i; ++j) {
      const bool same = (links[i]->id0 == links[j]->id0 && links[i]->id1 == links[j]->id1) ||
                        (links[i]->id0 == links[j]->id1 && links[i]->id1 == links[j]->id0);
      Require(!same);
    }
  }
  Require(tour.entryIndex >= 0 && (items.empty() || static_cast<size_t>(tour.entryIndex) < items.size()));
}

void ReadAndWriteTwice(const QByteArray& xml) {
  TourDocument first;
  if (ReadTourXml(xml, first) != TourXmlResult::kOk) return;
  CheckInvariants(first);
  if (first.panoItems().empty()) return;
  AsIfMembersArrived(first);
  const QByteArray once = CreateXMLString(first, first.entryIndex).toUtf8();
  TourDocument second;
  Require(ReadTourXml(once, second) == TourXmlResult::kOk);
  CheckInvariants(second);
  AsIfMembersArrived(second);
  Require(CreateXMLString(second, second.entryIndex).toUtf8() == once);
}

void WalkTourFile(const std::string& path, int64_t size) {
  RoaWalker walker;
  const RoaWalkResult opened = walker.Open(QString::fromStdString(path));
  Require(opened == (size < 2 ? RoaWalkResult::kEmpty : opened));
  if (opened != RoaWalkResult::kEnd) return;
  RoaMemberInfo member;
  RoaWalkResult result;
  while ((result = walker.Next(&member)) == RoaWalkResult::kMember) {
    Require(member.offset >= kRoaMagicBytes + kRoaHeaderBytes && member.offset + member.size <= size);
    if (member.type != kRoaTourXml) {
      Require(!member.name.isEmpty() && member.name != "." && member.name != "..");
      Require(!member.name.contains('/') && !member.name.contains('\\'));
      continue;
    }
    Require(walker.File().seek(member.offset));
    const QByteArray data = walker.File().read(member.size);
    Require(data.size() == static_cast<int>(member.size));
    ReadAndWriteTwice(data);
  }
  Require(walker.Next(&member) == result);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ReadAndWriteTwice(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
  const std::string path = fuzzsupport::WriteScratchFile("tour.roa", data, size);
  WalkTourFile(path, static_cast<int64_t>(size));
  return 0;
}
