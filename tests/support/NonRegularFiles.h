// Files that are no regular files, under names a folder walk looks at, and
// a timed call that a blocked open cannot hold for good: for the tests of
// the catalogue walks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

enum class NonRegularFile { kFifo, kSocket, kFolder, kDevice };

// A FIFO, a Unix socket, a folder, or a link to the character device
// /dev/null at path.
bool MakeNonRegularFile(const std::string& path, NonRegularFile kind);

// A sparse file of size bytes: the 16-bit magic (little-endian), then zeros.
bool WriteZeroFilledFile(const std::string& path, uint16_t magic, uint64_t size);

struct TimedResult {
  bool inTime = false;
  double seconds = 0;  // until the call returned, or the limit when it did not in time
};

// Runs call on a thread of its own and waits for it at most limit. When it
// has not returned by then, every FIFO of fifos is opened for writing and
// closed again until the call returns, so that a reader blocked on one goes
// on and the test ends.
TimedResult TimedCall(const std::function<void()>& call, std::chrono::milliseconds limit,
                      const std::vector<std::string>& fifos = {});

}  // namespace testsupport
