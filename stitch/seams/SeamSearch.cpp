#include "stitch/seams/SeamSearch.h"

#include "stitch/core/TrigTables.h"
#include "stitch/seams/SeamTables.h"

SeamSearch::SeamSearch(PanoCellGrid* g, const LensRecordList* list, const int* lensOrder)
    : trig(TrigTables::Instance()), trigRef(TrigTableRef::First()), grid(g), lenses(list), order(lensOrder),
      state(g, list) {
  grid->arena = &nodeArena;
}

SeamSearch::~SeamSearch() {
  // The nodes die with the arena: the grid must not keep pointers to them.
  grid->ForgetSearchNodes();
  grid->arena = nullptr;
  nodeArena.Clear();
}
