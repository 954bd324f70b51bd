/*
 * Checks that a StitchTemplate survives a trip through a file and that unusable ones are refused.
 * Most tests start from a block filled with a byte pattern whose counts and reals are then made
 * valid, so each can spoil one thing and expect a refusal. LoadTemplateFile has to reject a wrong
 * file size as well as contents that IsUsable turns down. HasColumnSteps is a separate check on
 * the ten bandYawSteps and is tested on zeroed blocks.
 */
#include "stitch/core/StitchTemplate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <unistd.h>

namespace {

// The process id keeps test processes that run at the same time from sharing a file.
std::string StitchTemplateTempPath(const char* name) {
  return std::string(::testing::TempDir()) + "tpl_" + name + std::to_string(getpid());
}

// The block takes about 1.35 MB, so it lives on the heap rather than on a test's stack.
std::unique_ptr<StitchTemplate> ZeroTemplate() {
  std::unique_ptr<StitchTemplate> t(new StitchTemplate);
  std::memset(static_cast<void*>(t.get()), 0, sizeof *t);
  return t;
}

// Every byte different, so a region copied to the wrong place shows.
std::unique_ptr<StitchTemplate> PatternTemplate() {
  auto t = ZeroTemplate();
  unsigned char* bytes = reinterpret_cast<unsigned char*>(t.get());
  // Since 7 is odd, the 256 bytes of one page all differ, and i >> 8 shifts the next page by one:
  // byte 0 holds 0, byte 256 holds 1.
  for (size_t i = 0; i < sizeof *t; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + (i >> 8));
  // Counts and reals valid, so the block is usable.
  t->colorCastPointCount = 256;
  // Pattern bytes read as doubles could be NaN or infinite, so the reals that IsUsable looks at
  // get finite values. The count of 256 is the largest accepted; 257 is refused below.
  for (int i = 0; i < 256; ++i) {
    t->colorCastPointsA[i] = 0.001 * i;
    t->colorCastPointsB[i] = -0.002 * i;
  }
  for (int i = 0; i < 10; ++i) t->bandYawSteps[i] = 0.01 * i;
  // Starting from zero keeps the fields not set here, such as shear, finite.
  NadirPose pose{};
  pose.rotation = 0.1;
  pose.scaleX = 1.01;
  pose.markerCount = 16;
  pose.markerSize = 12.5;
  for (int i = 0; i < 16; ++i) pose.markers[i][0] = pose.markers[i][1] = i * 0.01;
  t->SetNadirPose(pose);
  return t;
}

// The extra bytes follow the block and stand in for tile maps; an extra of 0 writes the block
// alone.
void WriteFile(const std::string& path, const void* data, size_t size, size_t extra) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  const std::string tail(extra, '\x5a');
  out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
}

TEST(StitchTemplate, SavedAndLoadedBlockIsIdenticalInEveryRegion) {
  const auto saved = PatternTemplate();
  const std::string path = StitchTemplateTempPath("roundtrip");
  ASSERT_TRUE(SaveTemplateBlock(path.c_str(), *saved));
  auto loaded = ZeroTemplate();
  ASSERT_TRUE(LoadTemplateFile(path.c_str(), *loaded));
  // Offsets and sizes are plain numbers, so a change to the struct's layout does not silently
  // change the expectation. Each region starts where the one before it ends, for example 20 + 384
  // = 404.
  const struct {
    const char* name;
    size_t offset, size;
  } regions[] = {{"levelAngles", 0, 12},          {"levelledAngles", 12, 8},     {"lensGainRecords", 20, 384},
                 {"lensFlags", 404, 36},          {"colorCastPointsA", 440, 2048}, {"colorCastPointsB", 2488, 2048},
                 {"colorCastPointCount", 4536, 4}, {"templateLensGains", 4540, 12}, {"colorTable", 4552, 262144},
                 {"bandYawSteps", 266696, 80},    {"nadirPoseBlock", 266776, 72}, {"nadirPoseValues", 266848, 256},
                 {"colorModelCopy", 267104, 1085568}};
  size_t covered = 0;
  for (const auto& r : regions) {
    EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(saved.get()) + r.offset,
                          reinterpret_cast<const char*>(loaded.get()) + r.offset, r.size),
              0)
        << r.name;
    covered += r.size;
  }
  // As the regions neither overlap nor leave gaps, a matching sum proves that every byte of the
  // struct was compared.
  EXPECT_EQ(covered, sizeof(StitchTemplate));
  std::remove(path.c_str());
}

TEST(StitchTemplate, FileSizeMustBeTheBlockPlusWholeTileMaps) {
  const auto block = PatternTemplate();
  const std::string path = StitchTemplateTempPath("sizes");
  StitchTemplate* out = ZeroTemplate().release();
  // The owner frees the block at the end of the test; the raw pointer only shortens the calls and
  // must not be deleted.
  std::unique_ptr<StitchTemplate> owner(out);

  WriteFile(path, block.get(), sizeof *block, 2 * kTemplateTileMapBytes);
  EXPECT_TRUE(LoadTemplateFile(path.c_str(), *out));
  // One byte short of a whole tile map is enough for a refusal, even though the block itself is
  // complete.
  WriteFile(path, block.get(), sizeof *block, kTemplateTileMapBytes - 1);
  EXPECT_FALSE(LoadTemplateFile(path.c_str(), *out));
  WriteFile(path, block.get(), sizeof *block - 1, 0);  // 1,352,671 bytes
  EXPECT_FALSE(LoadTemplateFile(path.c_str(), *out));
  std::remove(path.c_str());
  EXPECT_FALSE(LoadTemplateFile(path.c_str(), *out));
  EXPECT_FALSE(LoadTemplateFile(nullptr, *out));
}

struct BrokenTemplateCase {
  const char* name;
  std::function<void(StitchTemplate&)> damage;
};

void PrintTo(const BrokenTemplateCase& c, std::ostream* os) { *os << c.name; }

class BrokenTemplate : public ::testing::TestWithParam<BrokenTemplateCase> {};

// A block of the right size whose counts or reals are out of range is no
// template at all, as if the file were missing.
TEST_P(BrokenTemplate, IsTreatedAsNoTemplate) {
  auto block = PatternTemplate();
  GetParam().damage(*block);
  // The check in memory comes first. The file written next has exactly the right size, so its
  // refusal must come from the contents.
  EXPECT_FALSE(block->IsUsable());
  const std::string path = StitchTemplateTempPath("broken");
  WriteFile(path, block.get(), sizeof *block, 0);
  auto out = ZeroTemplate();
  EXPECT_FALSE(LoadTemplateFile(path.c_str(), *out));
  std::remove(path.c_str());
}

NadirPose PoseOf(const StitchTemplate& t) { return t.GetNadirPose(); }

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Index 255 is the last cast point inside the count of 256, so its NaN has to be noticed. The
// closing function makes each case name part of the test name, where GoogleTest accepts only
// letters, digits and underscores and needs the names to be unique.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenTemplate,
    ::testing::Values(
        BrokenTemplateCase{"castCountAbove", [](StitchTemplate& t) { t.colorCastPointCount = 257; }},
        BrokenTemplateCase{"castCountNegative", [](StitchTemplate& t) { t.colorCastPointCount = -1; }},
        BrokenTemplateCase{"castPointNaN", [](StitchTemplate& t) { t.colorCastPointsB[255] = kNaN; }},
        BrokenTemplateCase{"bandYawInf", [](StitchTemplate& t) { t.bandYawSteps[3] = -kInf; }},
        BrokenTemplateCase{"markerCountAbove",
                           [](StitchTemplate& t) {
                             // The template keeps the pose in separate byte regions, so a case
                             // takes a copy, spoils one field and stores it back.
                             NadirPose p = PoseOf(t);
                             p.markerCount = 17;
                             t.SetNadirPose(p);
                           }},
        BrokenTemplateCase{"markerCountNegative",
                           [](StitchTemplate& t) {
                             NadirPose p = PoseOf(t);
                             p.markerCount = -2;
                             t.SetNadirPose(p);
                           }},
        BrokenTemplateCase{"poseNaN",
                           [](StitchTemplate& t) {
                             NadirPose p = PoseOf(t);
                             p.shear = kNaN;
                             t.SetNadirPose(p);
                           }},
        BrokenTemplateCase{"markerInf",
                           [](StitchTemplate& t) {
                             NadirPose p = PoseOf(t);
                             p.markers[7][1] = kInf;
                             t.SetNadirPose(p);
                           }}),
    [](const ::testing::TestParamInfo<BrokenTemplateCase>& info) { return std::string(info.param.name); });

TEST(StitchTemplate, CastPointsBeyondTheCountAreNotLookedAt) {
  auto block = PatternTemplate();
  // With a count of 10 the points 0 to 9 are in use, and index 10 is the first one that may hold
  // anything.
  block->colorCastPointCount = 10;
  block->colorCastPointsA[10] = kNaN;
  EXPECT_TRUE(block->IsUsable());
}

TEST(StitchTemplate, ColumnStepsMustScaleToAFullTurn) {
  struct Case {
    const char* name;
    std::function<void(double*)> edit;
    bool usable;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Two of ten equal columns span 4 * pi / 10, about 1.257, so a step of -1.3 is too wide. Valid
  // steps are all negative, which rules out 0.1.
  const Case cases[] = {
      {"measured steps", [](double*) {}, true},
      {"never measured (all zero)", [](double* s) { std::fill(s, s + 10, 0.0); }, false},
      {"sum zero", [](double* s) { s[0] = 3.2; }, false},
      {"positive step", [](double* s) { s[4] = 0.1; }, false},
      {"wider than two columns", [](double* s) { s[9] = -1.3; }, false},
      {"not a number", [nan](double* s) { s[2] = nan; }, false},
  };
  for (const Case& c : cases) {
    auto t = ZeroTemplate();
    // These steps add up to -6 - 0.004 * 45 = -6.18, close to a full turn of -6.283, so only a
    // small scale factor is needed. Each case edits a fresh set.
    for (int i = 0; i < 10; ++i) t->bandYawSteps[i] = -0.6 - 0.004 * i;
    c.edit(t->bandYawSteps);
    EXPECT_EQ(t->HasColumnSteps(), c.usable) << c.name;
  }
}

}  // namespace
