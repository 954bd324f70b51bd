// The tour XML text of a tour: the entry panorama, every panorama with its
// image attributes, place and hot spots, and every link. One element a
// line, indented by tabs, lines ended by CR LF, numbers in fixed notation
// with a point whatever the locale. The single-element writers give one
// element without indentation or line end, for the upload's requests.
#pragma once

#include <QString>

#include "apps/quillane/TourDocument.h"

// The whole text; empty for a tour without panoramas. entryIndex is the
// chosen entry panorama (outside the list: the first one) and is stored in
// document.entryIndex.
QString CreateXMLString(TourDocument& document, int entryIndex);

QString LocationElement(const TagPanoItem& item);
QString LinkPhotoElement(const TagLinkPhoto& photo);
QString LinkInfoElement(const TagLinkInfo& info);
// The upload sends a link without its reliability.
QString PanoLinkElement(const TagPanoLink& link, bool withReliability = true);

// Fixed notation with digits places after the point, no exponent, no
// grouping, the point whatever the locale.
QString FixedNumber(double value, int digits);
// The text after the last "/" of path; empty when there is none.
QString FileNamePart(const QString& path);
// Escapes for element content (& < >, in that order, and control
// characters other than tab and line feed as character references) and for
// attribute values (also ", and tabs and line feeds as references).
QString EscapeXmlContent(const QString& text);
QString EscapeXmlAttribute(const QString& text);
