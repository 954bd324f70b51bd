// Pair matching of rendered box-room panoramas: one pair that links (1.35 m
// apart) and one that does not (two differently textured rooms), from nodes
// whose features are built; and whole tours of 10 and 30 panoramas added
// one by one (features, matching and placement of each).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libs/tessaro/PanoMatcher.h"
#include "libs/tessaro/TessaroManager.h"
#include "tests/support/RoomPanorama.h"

namespace {

// Panorama `index` of a 6 x 5 grid of positions about 0.9 m apart in the
// room (texture seed 11), or in a second room (seed 23); made on first use.
std::string RoomFile(int index, bool secondRoom = false) {
  const std::string dir = (std::filesystem::temp_directory_path() / "tessaro-pair-bench-v1").string();
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + (secondRoom ? "second-" : "room-") + std::to_string(index) + ".pno";
  if (std::filesystem::exists(path)) return path;
  testsupport::RoomPanoramaOptions o;
  o.textureWidth = 256;
  o.textureSeed = secondRoom ? 23 : 11;
  o.pose.position[0] = -2.0 + 0.9 * (index % 6);
  o.pose.position[1] = -2.3 + 1.0 * (index / 6);
  o.pose.position[2] = 0.05 * (index % 3);
  o.pose.yaw = 0.7 * index;
  o.pose.tiltAzimuth = 0.4 * index;
  o.pose.tilt = 0.01 * (index % 6);
  std::string id = "aaaaaaaaaaaaaa";
  id[12] = static_cast<char>('a' + index / 26 + (secondRoom ? 5 : 0));
  id[13] = static_cast<char>('a' + index % 26);
  o.identifier = id;
  std::error_code error;
  if (testsupport::WriteRoomPanorama(path + ".part", o)) std::filesystem::rename(path + ".part", path, error);
  return path;
}

void BM_MatchNodePair(benchmark::State& state) {
  const bool linking = state.range(0) != 0;
  tessaro::TessaroSettings& settings = tessaro::TessaroSettings::Instance();
  settings.work_folder = std::filesystem::temp_directory_path().string() + "/";
  tessaro::PanoMatchList matches;
  tessaro::PanoMatcher matcher(&matches);
  matcher.Configure(settings.working_width, settings.scratch_image_side);
  // Positions 0 and 7 of the grid lie 1.35 m apart.
  tessaro::PanoNode a(RoomFile(0)), b(linking ? RoomFile(7) : RoomFile(7, true));
  matcher.PrepareNode(a, false);
  matcher.PrepareNode(b, false);
  bool linked = false;
  for (auto _ : state) {
    matches.Remove(&a, &b);
    linked = matcher.MatchNodePair(a, b);
    benchmark::DoNotOptimize(linked);
  }
  state.counters["linked"] = linked;
  state.counters["candidates"] = static_cast<double>(matcher.Candidates().size());
}
BENCHMARK(BM_MatchNodePair)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_AddNodes(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) paths.push_back(RoomFile(i));
  tessaro::TessaroSettings& settings = tessaro::TessaroSettings::Instance();
  settings.work_folder = std::filesystem::temp_directory_path().string() + "/";
  size_t links = 0;
  for (auto _ : state) {
    tessaro::TessaroManager manager(settings);
    for (const std::string& p : paths) manager.AddNode(p);
    links = manager.Matches().Size();
  }
  state.counters["links"] = static_cast<double>(links);
}
BENCHMARK(BM_AddNodes)->Arg(10)->Arg(30)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
