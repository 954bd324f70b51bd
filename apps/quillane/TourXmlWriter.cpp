/*
 * Builds the tour XML by joining strings, without an XML library, so well-formed output rests on
 * the helpers here. Small functions format one attribute each, the element functions chain them
 * into single elements, and CreateXMLString sets those on indented lines inside the surrounding
 * tags. The upload bodies call the same element functions, so a change to an element alters both
 * the tour text and the requests. Free text has to pass through one of the two escape functions
 * before it is joined in.
 */
#include "apps/quillane/TourXmlWriter.h"

#include <charconv>

namespace {

const QString kLineEnd = QStringLiteral("\r\n");

// Adds the value as given, so callers escape it first; TextAttribute does that for free text. The
// leading blank lets attributes be chained directly after a tag name or each other.
QString Attribute(const char* name, const QString& escapedValue) {
  return QStringLiteral(" ") + QLatin1String(name) + QStringLiteral("=\"") + escapedValue + QStringLiteral("\"");
}
QString TextAttribute(const char* name, const QString& text) { return Attribute(name, EscapeXmlAttribute(text)); }
// Seven places round what is written: 1.5707963267949 becomes 1.5707963, and that is what a later
// read gets back.
QString F7(const char* name, double value) { return Attribute(name, FixedNumber(value, 7)); }
QString F13(const char* name, double value) { return Attribute(name, FixedNumber(value, 13)); }
QString Int(const char* name, int64_t value) { return Attribute(name, QString::number(value)); }

// Control characters as character references: raw, they make the text
// unreadable as XML (a carriage return would also be read as a line feed).
// Tabs and line feeds stay raw in content; in attribute values a parser
// would turn them into blanks.
QString ReferenceControls(const QString& text, bool attribute) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    const ushort u = c.unicode();
    // A tab in an attribute value becomes &#9; but stays raw in content, while a carriage return
    // becomes &#13; in both.
    if (u < 0x20 && (attribute || (u != '\t' && u != '\n')))
      out += QStringLiteral("&#") + QString::number(u) + QLatin1Char(';');
    else
      out += c;
  }
  return out;
}

QString Line(int tabs, const QString& text) { return QString(tabs, QLatin1Char('\t')) + text + kLineEnd; }

// ReadTourXml takes only lidar back from this element; the fileInfo values are written but not
// read again.
QString ImageAttributesElement(const TagPanoItem& item) {
  const TagPanoramaFileInfo& info = item.fileInfo;
  return QStringLiteral("<image_attributes") + Int("max_zoom_level", info.max_zoom_level) +
         Int("mosaic_pixel_size", info.mosaic_pixel_size) + F13("pixel_scale", info.pixel_scale) +
         F13("output_min_x", info.output_min_x) + F13("output_min_y", info.output_min_y) +
         F13("output_max_x", info.output_max_x) + F13("output_max_y", info.output_max_y) +
         Attribute("lidar", item.lidar ? QStringLiteral("1") : QStringLiteral("0")) + QStringLiteral("/>");
}

}  // namespace

QString FixedNumber(double value, int digits) {
  // The largest double has 309 digits before the point, so with sign, point and 13 places it needs
  // 324 characters. The result code is not tested, so digits has to stay at 89 or below for every
  // value to fit.
  char buffer[400];
  const std::to_chars_result result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
  return QString::fromLatin1(buffer, static_cast<int>(result.ptr - buffer));
}

QString FileNamePart(const QString& path) {
  // Only "/" separates: "plans/floor1.png" gives "floor1.png", and a path ending in "/" gives an
  // empty text.
  const int slash = path.lastIndexOf(QLatin1Char('/'));
  return slash < 0 ? QString() : path.mid(slash + 1);
}

QString EscapeXmlContent(const QString& text) {
  QString out = text;
  // The ampersand goes first; replaced later, it would turn the "&lt;" made from "<" into
  // "&amp;lt;".
  out.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
  out.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
  out.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
  // Runs last for the same reason: the "&" of its character references must not be escaped again.
  return ReferenceControls(out, false);
}

QString EscapeXmlAttribute(const QString& text) {
  QString out = text;
  out.replace(QLatin1Char('&'), QStringLiteral("&amp;"));
  out.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
  out.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
  // Attribute puts values between double quotes, so an apostrophe can stay as it is.
  out.replace(QLatin1Char('"'), QStringLiteral("&quot;"));
  return ReferenceControls(out, true);
}

QString LocationElement(const TagPanoItem& item) {
  // The first attribute has blanks around its equals sign, so Attribute cannot produce it. XML
  // allows them, and a parser reads the same value.
  return QStringLiteral("<location position_x = \"") + FixedNumber(item.position_x, 7) + QStringLiteral("\"") +
         F7("position_y", item.position_y) + F7("position_z", item.position_z) + F7("vertex_x", item.vertex_x) +
         F7("vertex_y", item.vertex_y) + F7("direction", item.direction) + Int("plan_center_x", item.plan_center_x) +
         Int("plan_center_y", item.plan_center_y) + TextAttribute("plan_src", FileNamePart(item.plan_src)) +
         QStringLiteral("/>");
}

QString LinkPhotoElement(const TagLinkPhoto& photo) {
  return QStringLiteral("<link_photo") + F7("sphere_x", photo.sphere_x) + F7("sphere_y", photo.sphere_y) +
         TextAttribute("caption", photo.caption) + TextAttribute("src", FileNamePart(photo.src)) + QStringLiteral("/>");
}

// The text stands directly between the tags, because the reader keeps whitespace and any padding
// added here would come back as part of it.
QString LinkInfoElement(const TagLinkInfo& info) {
  return QStringLiteral("<link_info") + F7("sphere_x", info.sphere_x) + F7("sphere_y", info.sphere_y) +
         TextAttribute("caption", info.caption) + QStringLiteral(">") + EscapeXmlContent(info.text) +
         QStringLiteral("</link_info>");
}

QString PanoLinkElement(const TagPanoLink& link, bool withReliability) {
  return QStringLiteral("<pano_link") + TextAttribute("pano_id_0", LinkIdText(link.pano_id_0)) +
         TextAttribute("pano_id_1", LinkIdText(link.pano_id_1)) + F7("rot_0", link.rot_0) + F7("rot_1", link.rot_1) +
         F7("tilt_x0", link.tilt_x0) + F7("tilt_x1", link.tilt_x1) + F7("tilt_y0", link.tilt_y0) +
         F7("icon_y0", link.icon_y0) + F7("icon_y1", link.icon_y1) + F7("spacing", link.spacing) +
         Int("mode", link.mode) + (withReliability ? F7("reliability", link.reliability) : QString()) +
         QStringLiteral("/>");
}

QString CreateXMLString(TourDocument& document, int entryIndex) {
  const auto& items = document.panoItems();
  if (items.empty()) return QString();
  // The test for a negative index comes before the cast, which would turn it into a huge size.
  // With three panoramas, index 3 or -1 becomes 0. An empty tour has already returned, leaving
  // document.entryIndex unchanged.
  if (entryIndex < 0 || static_cast<size_t>(entryIndex) >= items.size()) entryIndex = 0;
  document.entryIndex = entryIndex;
  const QString entry = EscapeXmlAttribute(PanoIdText(*items[static_cast<size_t>(entryIndex)]));

  QString xml;
  // The text starts with a tab and has no XML declaration; one would have to stand before that
  // tab, as the very first characters.
  xml += Line(1, QStringLiteral("<pano_group group_id=\"") + entry + QStringLiteral("\">"));
  xml += Line(2, QStringLiteral("<entry_point pano_id=\"") + entry +
                     QStringLiteral("\" direction=\"0\" elevation=\"1.5707963267949\" view_angle=\"1.5707963267949\"/>"));
  xml += Line(2, QStringLiteral("<panorama_list>"));
  for (const auto& item : items) {
    xml += Line(3, QStringLiteral("<panorama") + TextAttribute("pano_id", PanoIdText(*item)) +
                       TextAttribute("base_name", item->base_name) + QStringLiteral(">"));
    xml += Line(4, ImageAttributesElement(*item));
    xml += Line(4, LocationElement(*item));
    xml += Line(4, QStringLiteral("<notes>") + EscapeXmlContent(item->base_name) + QStringLiteral("</notes>"));
    // Photo spots without a picture are left out, as in LinkTagsBody; text spots are written even
    // when their text is empty.
    for (const TagLinkPhoto& photo : item->photos)
      if (!photo.src.isEmpty()) xml += Line(4, LinkPhotoElement(photo));
    for (const TagLinkInfo& info : item->infos) xml += Line(4, LinkInfoElement(info));
    xml += Line(3, QStringLiteral("</panorama>"));
  }
  xml += Line(2, QStringLiteral("</panorama_list>"));
  xml += Line(2, QStringLiteral("<pano_link_list>"));
  for (const auto& link : document.panoLinks()) xml += Line(3, PanoLinkElement(*link));
  xml += Line(2, QStringLiteral("</pano_link_list>"));
  xml += Line(1, QStringLiteral("</pano_group>"));
  return xml;
}
