// The library's own tour description: every node and link of the manager
// appended as one XML document to "<group identifier>.xml" in the work
// folder.
#pragma once

#include <string>

#include "libs/tessaro/IdText.h"

namespace tessaro {

class TessaroManager;

// The 14-letter group identifier: the first node's capture time in seconds
// above the low 32 bits of the mixed clock.
std::string TourGroupId(const TessaroManager& manager, SecondsClock clock);
// The whole document; empty with fewer than two nodes.
std::string TourXmlText(const TessaroManager& manager, const std::string& groupId);
// Appends the document; nothing with fewer than two nodes or when the file
// cannot be opened.
void WriteTourXmlFile(const TessaroManager& manager, SecondsClock clock);

}  // namespace tessaro
