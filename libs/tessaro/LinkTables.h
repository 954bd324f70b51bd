// The trigonometric tables as the linking library holds them: the stitching
// library's process-wide tables and their two holders, created on first use.
// When this library is the one that created the tables it also frees them
// (on clean-up); tables made by someone else stay theirs.
#pragma once

#include "stitch/core/TrigTables.h"

namespace tessaro {

struct LinkTables {
  // The tables, created and recorded as the library's own when missing.
  static const TrigTables* Tables();
  // The first and second process-wide holders (created with the tables).
  static TrigTableRef* First();
  static TrigTableRef* Second();
  // True when the existing tables were created by this library.
  static bool CreatedHere();
  // Frees the tables and both holders when this library created them.
  static void Release();
};

}  // namespace tessaro
