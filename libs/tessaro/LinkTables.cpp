/*
 * Notes, right before an access that may create the shared tables, whether they are still missing,
 * so that Release frees them only if that was seen here.
 */
#include "libs/tessaro/LinkTables.h"

#include <atomic>

namespace tessaro {

namespace {
std::atomic<bool> gCreatedHere{false};

void NoteCreation() {
  if (!TrigTables::Existing()) gCreatedHere.store(true);
}
}  // namespace

const TrigTables* LinkTables::Tables() {
  NoteCreation();
  return TrigTables::Instance();
}

TrigTableRef* LinkTables::First() {
  NoteCreation();
  return TrigTableRef::First();
}

TrigTableRef* LinkTables::Second() {
  NoteCreation();
  return TrigTableRef::Second();
}

bool LinkTables::CreatedHere() { return gCreatedHere.load() && TrigTables::Existing() != nullptr; }

void LinkTables::Release() {
  // The exchange clears the flag, so a repeated call frees nothing.
  if (gCreatedHere.exchange(false)) TrigTables::Release();
}

}  // namespace tessaro
