// The spot file of template mode 3: 8-byte SpotEntry records back to back,
// handed on unread to the full-resolution thread.
#pragma once

#include <vector>

#include "stitch/core/SpotEntry.h"

// The records in file order, until a read comes short; a file that does not
// open gives none.
std::vector<SpotEntry> ReadSpotList(const char* path);
