// Reads a tour XML text into a document: panoramas with their depth-data
// flag, place, plan centre, plan file name and hot spots, the entry
// panorama and the links. Everything else of the text is ignored. Missing
// attributes take their defaults; numbers are read with a point whatever
// the locale, and a text that is not a finite number reads 0.
#pragma once

#include <QByteArray>
#include <QString>

#include "apps/quillane/TourDocument.h"

enum class TourXmlResult {
  kOk,
  kNotXml,           // does not parse as XML
  kTooDeep,          // nests deeper than kMaxTourXmlDepth, or declares a document type
  kNotTourGroup,     // the document element is not pano_group
  kNoPanoramaList,
  kNoEntryPoint,     // the panoramas read before stay in the document
  kNoLinkList,       // likewise
};

// The deepest nesting a tour text may have. The tour format nests four
// levels (pano_group, panorama_list, panorama, link_info); the rest leaves
// room for elements the reader skips. A deeper text is refused before it
// is parsed.
constexpr int kMaxTourXmlDepth = 16;

// Appends the text's records to document (a second text appends more). A
// panorama whose identifier is already in the document is skipped with its
// hot spots, and so is a link that joins a panorama to itself or a pair
// already linked. entryIndex is set; lidarMode and linkStage are left alone.
TourXmlResult ReadTourXml(const QByteArray& data, TourDocument& document);

// The number readers: decimal text with a point; anything else reads 0.
double ReadXmlDouble(const QString& text);
int32_t ReadXmlInt(const QString& text);
