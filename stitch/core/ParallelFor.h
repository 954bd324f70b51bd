// Runs body(i) for every i in 0 .. count - 1 on up to `threads` threads (at most 64) (the
// calling one included), each taking the next index as it becomes free. The
// bodies must be independent of each other: each writes only what belongs
// to its own index, so the outcome is the same on any number of threads.
// Without a thread to spare the remaining indices run on the calling thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

template <typename Body>
void ParallelFor(int threads, int count, Body body) {
  constexpr int kMostThreads = 64;
  const int helpers = std::min({threads, count, kMostThreads}) - 1;
  if (helpers <= 0) {
    for (int i = 0; i < count; ++i) body(i);
    return;
  }
  std::atomic<int> next{0};
  auto work = [&] {
    for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) body(i);
  };
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(helpers));
  struct Joiner {
    std::vector<std::thread>& threads;
    ~Joiner() {
      for (std::thread& thread : threads) thread.join();
    }
  } joiner{workers};
  for (int k = 0; k < helpers; ++k) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
}
