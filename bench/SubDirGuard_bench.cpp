// One wrong SubDir name counted by the guard while a steady number of
// addresses is remembered (100 up to 100,000): each miss comes from a new
// address, and a scripted clock moves on by a minute divided by that
// number, so that as many addresses are forgotten as join. The time of a
// miss should not grow with the number remembered.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "apps/shared/SubDirGuard.h"

namespace {

// Addresses enough that one comes round again only long after it was forgotten.
std::vector<std::string> Addresses() {
  std::vector<std::string> addresses;
  for (int i = 0; i < (1 << 18); ++i)
    addresses.push_back("10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." +
                        std::to_string(i & 255));
  return addresses;
}

void BM_SubDirGuardMiss(benchmark::State& state) {
  static const std::vector<std::string> addresses = Addresses();
  const int64_t remembered = state.range(0);
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::minutes(1)) /
                    remembered;
  SubDirGuard guard([&now] { return now; });
  size_t next = 0;
  auto miss = [&] {
    guard.CountMiss(addresses[next], "abcdef");
    next = (next + 1) % addresses.size();
    now += step;
  };
  for (int64_t i = 0; i < remembered; ++i) miss();
  for (auto _ : state) miss();
  state.counters["remembered"] = static_cast<double>(guard.RememberedPeers());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SubDirGuardMiss)->Arg(100)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
