/*
 * Keeps one process-wide hook set; clearing it assigns a default-constructed object, which empties
 * every hook.
 */
#include "stitch/core/JobTestHooks.h"

namespace {
JobTestHooks gHooks;
}  // namespace

JobTestHooks& TestHooks() { return gHooks; }

void ClearJobTestHooks() { gHooks = JobTestHooks(); }
