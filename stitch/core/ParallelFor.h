// Runs body(i) for every i in 0 .. count - 1 on up to `threads` threads (at
// most 64) (the calling one included), each taking the next index as it
// becomes free. The bodies must be independent of each other: each writes
// only what belongs to its own index, so the outcome is the same on any
// number of threads. Without a thread to spare the indices run on the
// calling thread.
//
// A one-off loop: its helpers start and end with the call. Code that runs
// many loops in a row keeps a WorkerTeam and calls its For instead.
#pragma once

#include <algorithm>

#include "stitch/core/WorkerTeam.h"

template <typename Body>
void ParallelFor(int threads, int count, Body body) {
  if (std::min(threads, count) <= 1) {
    for (int i = 0; i < count; ++i) body(i);
    return;
  }
  WorkerTeam team(std::min(threads, count));
  team.For(count, body);
}
