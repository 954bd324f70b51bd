// The exported calls on one manager: the work folder, nodes refused with
// their codes and nothing changed, links added, loaded, found and deleted by
// name, groups and the reset.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>

#include "libs/tessaro/Tessaro.h"
#include "libs/tessaro/TessaroSettings.h"
#include "libs/tessaro/tests/TourFixtures.h"

using tessaro_test::NodeName;
using tessaro_test::WriteNodeFile;

namespace {

// The exported calls take no handle and act on one manager held inside the library, so each test
// starts it with TessaroInit and ends it with TessaroClean, whatever nodes and links it leaves
// behind.
class TessaroManagerTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(TessaroInit(::testing::TempDir().c_str(), 0), 0); }
  void TearDown() override { TessaroClean(); }

  // Only the name is wanted, and the call accepts null for the other outputs. The 16 bytes hold
  // the 14 letters and their terminator.
  static std::string Name(int index) {
    char name[16] = {};
    EXPECT_EQ(TessaroGetPanoNodeParas(name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, index),
              0);
    return name;
  }
  static int Load(const std::string& path, const char* planSrc = "") {
    return TessaroLoadPanoNode(path.c_str(), 0, 0, 0, 0, 0, 0, -1, -1, planSrc);
  }
  // A loaded link reports success as 1, where a loaded node reports 0. The order of a and b is
  // kept and matters to some later calls.
  static int LoadLink(const std::string& a, const std::string& b) {
    return TessaroLoadPanoMatch(a.c_str(), b.c_str(), 0.1, 0.2, 0.01, 0.02, 0.03, 1.4, 1.5, 2.5, 2, 12.0);
  }
};

TEST(TessaroSettings, WorkFolderEndsInASeparator) {
  // Either slash counts as an ending, but the one appended is '/', so a path written with
  // backslashes can end in a forward slash.
  const struct {
    const char* given;
    const char* stored;
  } cases[] = {{"/tmp/work", "/tmp/work/"}, {"/tmp/work/", "/tmp/work/"},    {"C:\\tours\\a", "C:\\tours\\a/"},
               {"C:\\tours\\", "C:\\tours\\"}, {"", "/"}};
  for (const auto& c : cases) {
    tessaro::TessaroSettings settings;
    settings.SetWorkDir(c.given);
    EXPECT_EQ(settings.work_folder, c.stored) << c.given;
  }
}

TEST_F(TessaroManagerTest, RefusedNodesChangeNothing) {
  // Both files have decodable tiles, so the depth data is what tells them apart. The first node
  // accepted fixes the mode: with flat in place, deep is refused with -3 by adding and by loading
  // alike, while a file that does not exist gives -1.
  const std::string flat = WriteNodeFile("refuse-", 'a', {}, false, true);
  const std::string deep = WriteNodeFile("refuse-", 'b', {}, true, true);
  EXPECT_EQ(TessaroAddNode("/nonexistent/x.pno"), -1);
  EXPECT_EQ(TessaroGetPanoNodeNum(), 0);
  EXPECT_EQ(TessaroAddNode(flat.c_str()), 0);
  EXPECT_EQ(TessaroAddNode(deep.c_str()), -3);
  EXPECT_EQ(Load(deep), -3);
  EXPECT_EQ(TessaroGetPanoNodeNum(), 1);
  EXPECT_EQ(TessaroGetPanoMatchNum(), 0);
  // After a reset the next node fixes the depth mode again.
  EXPECT_EQ(TessaroReset(), 0);
  EXPECT_EQ(TessaroAddNode(deep.c_str()), 0);
  EXPECT_EQ(TessaroAddNode(flat.c_str()), -3);
  EXPECT_EQ(TessaroGetPanoNodeNum(), 1);
  EXPECT_EQ(Name(0), NodeName('b'));
}

TEST_F(TessaroManagerTest, LinksByName) {
  const std::string a = NodeName('a'), b = NodeName('b'), c = NodeName('c');
  for (char letter : {'a', 'b', 'c'}) ASSERT_EQ(Load(WriteNodeFile("names-", letter, {})), 0);
  EXPECT_EQ(TessaroGetPanoGroupNum(), 0);

  EXPECT_EQ(LoadLink(a, b), 1);
  EXPECT_EQ(LoadLink(a, b), -2);
  EXPECT_EQ(LoadLink(b, a), -2);
  EXPECT_EQ(LoadLink(a, "zzzzzzzzzzzzzz"), -1);
  EXPECT_EQ(LoadLink(a, a), -1);  // equal names find only node A
  EXPECT_EQ(TessaroAddPanoMatch(a.c_str(), b.c_str()), -1);
  EXPECT_EQ(TessaroAddPanoMatch(b.c_str(), a.c_str()), -1);
  // A point pair must name the nodes in the order the link was loaded, and so must the analysis
  // below. The checks for an existing link, and deletion, take either order.
  EXPECT_EQ(TessaroAddPanoLinkPair(b.c_str(), a.c_str(), 0, 1, 0, 1), -1);
  EXPECT_EQ(TessaroAddPanoLinkPair(a.c_str(), b.c_str(), 0, 1, 0, 1), 0);
  EXPECT_EQ(TessaroAnalyzePanoMatchParas(b.c_str(), a.c_str()), -1);

  // Values read back as loaded, names in match order.
  char nameA[16], nameB[16];
  double v[8], reliability;
  int mode;
  ASSERT_EQ(TessaroGetPanoMatchParas(nameA, nameB, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &mode,
                                     &reliability, 0),
            0);
  EXPECT_EQ(std::string(nameA), a);
  EXPECT_EQ(std::string(nameB), b);
  const double loaded[8] = {0.1, 0.2, 0.01, 0.02, 0.03, 1.4, 1.5, 2.5};
  for (int i = 0; i < 8; ++i) EXPECT_DOUBLE_EQ(v[i], loaded[i]) << i;
  EXPECT_EQ(mode, 2);
  EXPECT_DOUBLE_EQ(reliability, 12.0);
  EXPECT_EQ(TessaroGetPanoMatchParasB(nameA, nameB, &v[0], &v[1], &v[2], &mode, 1), -1);

  EXPECT_EQ(TessaroGetPanoGroupNum(), 1);
  EXPECT_EQ(TessaroGetPanoNodeNumInOneGroup(0), 2);
  // Index -1 counts the nodes in no group, here c alone.
  EXPECT_EQ(TessaroGetPanoNodeNumInOneGroup(-1), 1);

  // Deleting: unlinked known nodes 0 and nothing changes; an unknown name -1.
  EXPECT_EQ(TessaroDeletePanoMatch(a.c_str(), c.c_str()), 0);
  // Deleting where there is no link returns the same 0 as removing one, so only the count tells
  // them apart.
  EXPECT_EQ(TessaroGetPanoMatchNum(), 1);
  EXPECT_EQ(TessaroDeletePanoMatch(a.c_str(), "zzzzzzzzzzzzzz"), -1);
  EXPECT_EQ(TessaroAddPanoMatch(c.c_str(), b.c_str()), 0);
  EXPECT_EQ(TessaroGetPanoMatchNum(), 2);
  EXPECT_EQ(TessaroDeletePanoMatch(b.c_str(), a.c_str()), 0);
  EXPECT_EQ(TessaroGetPanoMatchNum(), 1);
  // With c and b linked and the first link gone, a is now the ungrouped node, so the count is
  // again 1.
  EXPECT_EQ(TessaroGetPanoNodeNumInOneGroup(-1), 1);

  EXPECT_EQ(TessaroReset(), 0);
  EXPECT_EQ(TessaroGetPanoMatchNum(), 0);
  EXPECT_EQ(TessaroGetPanoNodeNum(), 0);
}

TEST_F(TessaroManagerTest, NodeValuesAreKeptAndPlanSourceIsBounded) {
  const std::string longSrc(400, 'p');
  const std::string path = WriteNodeFile("values-", 'd', {});
  ASSERT_EQ(TessaroLoadPanoNode(path.c_str(), 1, 2, 3, 0.5, 0.1, 0.7, 40, 50, longSrc.c_str()), 0);
  // Of the 400 characters given, 254 come back; the last of the 255 bytes holds the terminator
  // that the comparison below relies on.
  char name[16], src[255];
  double x, y, z, vx, vy, dir;
  int cx, cy;
  EXPECT_EQ(TessaroGetPanoNodeParas(name, &x, &y, &z, &vx, &vy, &dir, &cx, &cy, src, 1), -1);
  ASSERT_EQ(TessaroGetPanoNodeParas(name, &x, &y, &z, &vx, &vy, &dir, &cx, &cy, src, 0), 0);
  EXPECT_EQ(std::string(name), NodeName('d'));
  EXPECT_EQ(x + y + z, 6.0);
  EXPECT_EQ(vx, 0.5);
  EXPECT_EQ(vy, 0.1);
  EXPECT_EQ(dir, 0.7);
  EXPECT_EQ(cx, 40);
  EXPECT_EQ(cy, 50);
  EXPECT_EQ(std::string(src), longSrc.substr(0, 254));
}

// A manual link is used for placement only once analysed (reliability 256):
// without metric spacing the second node then lies 0.1 from the first.
TEST_F(TessaroManagerTest, AnalysedManualLinkPlacesTheSecondNode) {
  const std::string a = NodeName('e'), b = NodeName('f');
  ASSERT_EQ(Load(WriteNodeFile("manual-", 'e', {})), 0);
  ASSERT_EQ(TessaroLoadPanoNode(WriteNodeFile("manual-", 'f', {}).c_str(), 5, 5, 0, 0, 0, 0, -1, -1, ""), 0);
  ASSERT_EQ(TessaroAddPanoMatch(a.c_str(), b.c_str()), 0);
  double x, y;
  // Relocation returns 0 whether or not it moves the node, so the position is the real check: x
  // stays at 5 while the link is unanalysed.
  EXPECT_EQ(TessaroRelocateAll(), 0);
  ASSERT_EQ(TessaroGetPanoNodeParas(nullptr, &x, &y, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1), 0);
  EXPECT_EQ(x, 5.0);
  EXPECT_EQ(TessaroAnalyzePanoMatchParas(a.c_str(), b.c_str()), 0);
  EXPECT_EQ(TessaroRelocateAll(), 0);
  ASSERT_EQ(TessaroGetPanoNodeParas(nullptr, &x, &y, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1), 0);
  EXPECT_NEAR(std::hypot(x, y), 0.1, 1e-9);
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so the check on the packed data also covers a missing file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// No manager is started, as these calls need only a path. The output name follows from the input,
// .pts to .cld and .cld to .tmp, so unpacking does not overwrite the original.
TEST(PointCloudFile, PackedAndUnpackedBackByName) {
  const std::string dir = ::testing::TempDir();
  std::string cloud;
  // About 114 kB of repeating text, 5000 lines of 22 or 23 bytes, so the packed file must stay
  // below about 22.9 kB.
  for (int i = 0; i < 5000; ++i) cloud += std::to_string(i % 97) + " 1.5 -2.25 128 64 32\n";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // next call reads it.
  std::ofstream(dir + "cloud-a.pts", std::ios::binary) << cloud;
  EXPECT_EQ(TessaroCompressPointCloudFile((dir + "cloud-a.pts").c_str()), 0);
  const std::string packed = ReadFile(dir + "cloud-a.cld");
  ASSERT_FALSE(packed.empty());
  EXPECT_LT(packed.size(), cloud.size() / 5);  // unpacking must grow its buffer
  EXPECT_EQ(TessaroDecompressPointCloudFile((dir + "cloud-a.cld").c_str()), 0);
  EXPECT_EQ(ReadFile(dir + "cloud-a.tmp"), cloud);

  // Missing, empty and damaged inputs write nothing.
  EXPECT_EQ(TessaroDecompressPointCloudFile((dir + "cloud-missing.cld").c_str()), 0);
  std::ofstream(dir + "cloud-empty.cld", std::ios::binary).flush();
  EXPECT_EQ(TessaroDecompressPointCloudFile((dir + "cloud-empty.cld").c_str()), 0);
  std::ofstream(dir + "cloud-bad.cld", std::ios::binary) << "not a zlib stream";
  EXPECT_EQ(TessaroDecompressPointCloudFile((dir + "cloud-bad.cld").c_str()), 0);
  // The calls above return 0 even for bad input, so the absence of an output file is the evidence.
  for (const char* name : {"cloud-missing.tmp", "cloud-empty.tmp", "cloud-bad.tmp"})
    EXPECT_FALSE(std::ifstream(dir + name).good()) << name;
}

}  // namespace
