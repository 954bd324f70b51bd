// Starts up to `count` threads that run `body`, appended to `threads`:
// fewer when the system cannot start more, so that a caller short of
// threads runs with the ones it got.
#pragma once

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

template <typename Body>
void StartThreads(std::vector<std::thread>& threads, int count, Body body) {
  threads.reserve(threads.size() + static_cast<size_t>(std::max(count, 0)));
  for (int k = 0; k < count; ++k) {
    try {
      threads.emplace_back(body);
    } catch (const std::system_error&) {
      break;
    }
  }
}
