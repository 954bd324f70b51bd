// How deep the elements of an XML text nest, counted on the text itself
// before any parser sees it, so that a text nested deeper than a reader
// allows is refused without building (or recursing over) its tree.
#pragma once

#include <QByteArray>

// True when no element of the text lies more than maxDepth elements deep
// and the text declares no document type (whose entities could expand to
// further elements). Comments, character data sections and processing
// instructions are skipped. A text of UTF-16 units (with or without its
// byte order mark) is counted unit by unit. For a text that is not well
// formed the count may come out too high, never too low for the part a
// parser would read.
bool XmlNestingWithin(const QByteArray& text, int maxDepth);
