/*
 * Parses a tour's XML text into a DOM tree and copies the records it knows into a TourDocument.
 * ReadTourXml drives the work: it checks the nesting of the raw bytes, builds the tree, then takes
 * panoramas, entry point and links in that order, handing finished records to the document.
 * Decimal attributes go through ReadXmlDouble or ReadXmlInt, so a malformed number becomes 0
 * instead of failing the read. A missing structural element ends the read early, and the records
 * appended by then stay.
 */
#include "apps/quillane/TourXmlReader.h"

#include <QDomDocument>
#include <QDomElement>
#include <QDomNodeList>
#include <QXmlInputSource>
#include <QXmlSimpleReader>

#include <charconv>
#include <cmath>

#include "apps/quillane/XmlNesting.h"
#include "stitch/core/Base26.h"

namespace {

uint64_t IdOf(const QString& text) { return DigiFromBase26(text.toUtf8().toStdString()); }

// The fallback covers only an absent attribute. One that is present but malformed reads 0:
// sphere_y="abc" gives 0, while no sphere_y at all gives 1.5707963267949.
double Number(const QDomElement& element, const char* name, const char* fallback) {
  return ReadXmlDouble(element.attribute(QLatin1String(name), QLatin1String(fallback)));
}

// Calls visit for every element of that name inside parent, at any depth,
// in document order.
template <typename Visit>
void ForEachElement(const QDomElement& parent, const char* name, Visit visit) {
  const QDomNodeList nodes = parent.elementsByTagName(QLatin1String(name));
  for (int i = 0; i < nodes.count(); ++i) {
    const QDomElement element = nodes.item(i).toElement();
    if (!element.isNull()) visit(element);
  }
}

// The place and caption every hot spot has.
template <typename Spot>
Spot ReadHotSpot(const QDomElement& element) {
  Spot spot;
  spot.sphere_x = Number(element, "sphere_x", "0");
  spot.sphere_y = Number(element, "sphere_y", "1.5707963267949");
  spot.caption = element.attribute(QStringLiteral("caption"), QStringLiteral("0"));
  return spot;
}

std::unique_ptr<TagPanoItem> ReadPanorama(const QDomElement& panorama) {
  auto item = std::make_unique<TagPanoItem>();
  item->id = IdOf(panorama.attribute(QStringLiteral("pano_id")));
  const QDomElement attributes = panorama.firstChildElement(QStringLiteral("image_attributes"));
  item->lidar = !attributes.isNull() && attributes.attribute(QStringLiteral("lidar"), QStringLiteral("0")) == QLatin1String("1");
  const QDomElement location = panorama.firstChildElement(QStringLiteral("location"));
  // Without a location element the place fields keep whatever a new TagPanoItem holds; the "0"
  // fallbacks apply only to attributes missing from an existing one.
  if (!location.isNull()) {
    item->position_x = Number(location, "position_x", "0");
    item->position_y = Number(location, "position_y", "0");
    item->position_z = Number(location, "position_z", "0");
    item->vertex_x = Number(location, "vertex_x", "0");
    item->vertex_y = Number(location, "vertex_y", "0");
    item->direction = Number(location, "direction", "0");
    item->plan_center_x = ReadXmlInt(location.attribute(QStringLiteral("plan_center_x"), QStringLiteral("0")));
    item->plan_center_y = ReadXmlInt(location.attribute(QStringLiteral("plan_center_y"), QStringLiteral("0")));
    item->plan_src = location.attribute(QStringLiteral("plan_src"));
  }
  ForEachElement(panorama, "link_photo", [&](const QDomElement& element) {
    TagLinkPhoto photo = ReadHotSpot<TagLinkPhoto>(element);
    photo.src = element.attribute(QStringLiteral("src"), QStringLiteral("0"));
    item->photos.push_back(photo);
  });
  ForEachElement(panorama, "link_info", [&](const QDomElement& element) {
    TagLinkInfo info = ReadHotSpot<TagLinkInfo>(element);
    // text() joins the character data of all descendants with entities already resolved, which
    // undoes the escaping done by LinkInfoElement.
    info.text = element.text();
    item->infos.push_back(info);
  });
  return item;
}

std::unique_ptr<TagPanoLink> ReadLink(const QDomElement& element) {
  auto link = std::make_unique<TagPanoLink>();
  // Both ends share one fallback, so a link with neither attribute has equal ends and counts as
  // joining a panorama to itself.
  SetLinkIdText(link->pano_id_0, element.attribute(QStringLiteral("pano_id_0"), QStringLiteral("aaaaaaaaaaaaaa")));
  SetLinkIdText(link->pano_id_1, element.attribute(QStringLiteral("pano_id_1"), QStringLiteral("aaaaaaaaaaaaaa")));
  // The numbers are taken from the stored identifier texts, not from the attributes, so that id0
  // and id1 match what the link holds.
  link->id0 = DigiFromBase26(link->pano_id_0);
  link->id1 = DigiFromBase26(link->pano_id_1);
  link->rot_0 = Number(element, "rot_0", "1.5707963267949");
  link->rot_1 = Number(element, "rot_1", "1.5707963267949");
  link->tilt_x0 = Number(element, "tilt_x0", "0");
  link->tilt_x1 = Number(element, "tilt_x1", "0");
  link->tilt_y0 = Number(element, "tilt_y0", "0");
  link->icon_y0 = Number(element, "icon_y0", "2.356");
  link->icon_y1 = Number(element, "icon_y1", "2.356");
  link->spacing = Number(element, "spacing", "2");
  // Only the exact text "2" selects mode 2; "3", " 2" and an empty value all give 1.
  link->mode = element.attribute(QStringLiteral("mode"), QStringLiteral("1")) == QLatin1String("2") ? 2 : 1;
  link->reliability = Number(element, "reliability", "0");
  return link;
}

// Parses without namespace processing and keeps text that is only
// whitespace, so that a hot spot's text of blanks or line breaks comes
// back as written.
bool ParseXml(const QByteArray& data, QDomDocument& xml) {
  QT_WARNING_PUSH
  QT_WARNING_DISABLE_DEPRECATED
  QXmlInputSource source;
  source.setData(data);
  QXmlSimpleReader reader;
  // With namespace processing off, names stay as written in the text, and the tag name comparisons
  // in this reader rely on that.
  reader.setFeature(QStringLiteral("http://xml.org/sax/features/namespaces"), false);
  reader.setFeature(QStringLiteral("http://xml.org/sax/features/namespace-prefixes"), true);
  reader.setFeature(QStringLiteral("http://qt-project.org/xml/features/report-whitespace-only-CharData"), true);
  const bool parsed = xml.setContent(&source, &reader);
  QT_WARNING_POP
  return parsed && !xml.isNull();
}

}  // namespace

double ReadXmlDouble(const QString& text) {
  // from_chars skips no leading blanks, hence the trim. A character outside Latin-1 turns into one
  // that no number contains, so the text then reads 0.
  const QByteArray bytes = text.trimmed().toLatin1();
  double value = 0.0;
  const char* end = bytes.constData() + bytes.size();
  const std::from_chars_result result = std::from_chars(bytes.constData(), end, value);
  // The whole text has to be consumed: "1.5" gives 1.5, but "1,5" stops at the comma and gives 0.
  // from_chars also accepts "inf" and "nan", which the isfinite test turns into 0.
  if (result.ec != std::errc() || result.ptr != end || !std::isfinite(value)) return 0.0;
  return value;
}

int32_t ReadXmlInt(const QString& text) {
  const QByteArray bytes = text.trimmed().toLatin1();
  int32_t value = 0;
  const char* end = bytes.constData() + bytes.size();
  const std::from_chars_result result = std::from_chars(bytes.constData(), end, value);
  // "12.0" stops at the point and gives 0, not 12; 2147483648 does not fit an int32_t and gives 0
  // as well.
  if (result.ec != std::errc() || result.ptr != end) return 0;
  return value;
}

// Results up to kNoPanoramaList leave document untouched. kNoEntryPoint comes after the panoramas
// were appended but before entryIndex is set, kNoLinkList after both. A caller that wants all or
// nothing has to pass a fresh document and drop it on failure.
TourXmlResult ReadTourXml(const QByteArray& data, TourDocument& document) {
  if (!XmlNestingWithin(data, kMaxTourXmlDepth)) return TourXmlResult::kTooDeep;
  QDomDocument xml;
  if (!ParseXml(data, xml)) return TourXmlResult::kNotXml;
  const QDomElement group = xml.documentElement();
  if (group.tagName() != QLatin1String("pano_group")) return TourXmlResult::kNotTourGroup;
  const QDomElement list = group.firstChildElement(QStringLiteral("panorama_list"));
  if (list.isNull()) return TourXmlResult::kNoPanoramaList;
  ForEachElement(list, "panorama",
                 [&](const QDomElement& element) { document.AppendStoredPanorama(ReadPanorama(element)); });

  const QDomElement entry = group.firstChildElement(QStringLiteral("entry_point"));
  if (entry.isNull()) return TourXmlResult::kNoEntryPoint;
  // The lookup needs the panoramas appended above. A negative result becomes 0, so an unknown
  // entry identifier selects the first panorama.
  document.entryIndex = std::max(0, document.FindPanorama(IdOf(entry.attribute(QStringLiteral("pano_id")))));

  const QDomElement links = group.firstChildElement(QStringLiteral("pano_link_list"));
  if (links.isNull()) return TourXmlResult::kNoLinkList;
  ForEachElement(links, "pano_link", [&](const QDomElement& element) { document.AddLink(ReadLink(element)); });
  return TourXmlResult::kOk;
}
