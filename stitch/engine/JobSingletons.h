// The process-wide objects of one stitch job. Each is created only when
// missing; freeing clears every pointer so the next job starts afresh.
#pragma once

void SetupJobSingletons();
void FreeJobSingletons();
