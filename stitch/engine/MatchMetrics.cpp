/*
 * Hands out the shared colour metric tables, creating and building them when none exist yet.
 */
#include "stitch/engine/MatchMetrics.h"

namespace matchmetrics {

const ColourMetricTables* Tables() {
  ColourMetricTables* tables = ColourMetricTables::Existing();
  if (!tables) {
    tables = ColourMetricTables::Create();
    ColourMetricTables::Build(tables);
  }
  return tables;
}

}  // namespace matchmetrics
