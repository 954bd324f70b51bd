// The shared library as the tour editor sees it: loaded by path, its 26
// functions bound by name, nothing else exported; before initialisation
// every call is refused or does nothing.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "libs/tessaro/Tessaro.h"
#include "tests/support/BuildTreePaths.h"
#include "tests/support/DynamicSymbols.h"

namespace {

// Held as a set so that comparing it with the library's symbols catches a missing name and an
// extra one alike. A name listed twice would collapse into one, which the size check of 26
// reveals.
const std::set<std::string> kNames = {
    "TessaroInit",           "TessaroClean",
    "TessaroReset",          "TessaroAddNode",
    "TessaroFinishAddNode",  "TessaroGetPanoNodeNum",
    "TessaroGetPanoNodeParas", "TessaroGetPanoNodeParasB",
    "TessaroGetPanoMatchNum", "TessaroGetPanoMatchParas",
    "TessaroGetPanoMatchParasB", "TessaroGetPanoGroupNum",
    "TessaroGetPanoNodeNumInOneGroup", "TessaroMergePlanPng",
    "TessaroDrawPanoMatchPng", "TessaroDeletePanoMatch",
    "TessaroAddPanoMatch",   "TessaroAddPanoLinkPair",
    "TessaroAnalyzePanoMatchParas", "TessaroRelocateAll",
    "TessaroAutoCreatePanoMatch", "TessaroMergePointCloud",
    "TessaroCompressPointCloudFile", "TessaroDecompressPointCloudFile",
    "TessaroLoadPanoNode",   "TessaroLoadPanoMatch"};

// F is a function type taken with decltype from the header, so the declaration supplies only the
// signature and the address comes from the opened library. A name that is not found gives null.
template <typename F>
F* Bind(void* handle, const char* name) {
  return reinterpret_cast<F*>(dlsym(handle, name));
}

TEST(TessaroExports, ExportsExactlyTheTwentySixNames) {
  EXPECT_EQ(kNames.size(), 26u);
  EXPECT_EQ(testsupport::DefinedDynamicSymbols(buildtree::kTessaroLibrary), kNames);
}

TEST(TessaroExports, EveryFunctionBindsAndCallsBeforeInitAreRefused) {
  // RTLD_NOW resolves the library's own undefined functions during the load, so a missing one
  // shows up here and not in the middle of a later call.
  void* handle = dlopen(buildtree::kTessaroLibrary, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  for (const std::string& name : kNames) EXPECT_NE(dlsym(handle, name.c_str()), nullptr) << name;

  auto* init = Bind<decltype(TessaroInit)>(handle, "TessaroInit");
  auto* clean = Bind<decltype(TessaroClean)>(handle, "TessaroClean");
  auto* addNode = Bind<decltype(TessaroAddNode)>(handle, "TessaroAddNode");
  auto* nodeNum = Bind<decltype(TessaroGetPanoNodeNum)>(handle, "TessaroGetPanoNodeNum");
  auto* addMatch = Bind<decltype(TessaroAddPanoMatch)>(handle, "TessaroAddPanoMatch");
  auto* loadMatch = Bind<decltype(TessaroLoadPanoMatch)>(handle, "TessaroLoadPanoMatch");
  auto* nodeParas = Bind<decltype(TessaroGetPanoNodeParas)>(handle, "TessaroGetPanoNodeParas");
  auto* relocate = Bind<decltype(TessaroRelocateAll)>(handle, "TessaroRelocateAll");
  auto* reset = Bind<decltype(TessaroReset)>(handle, "TessaroReset");
  // Stops the test before a null pointer could be called.
  ASSERT_TRUE(init && clean && addNode && nodeNum && addMatch && loadMatch && nodeParas && relocate && reset);

  // No manager yet: failure codes where the function has one, else 0.
  EXPECT_EQ(addNode("/nonexistent.pno"), -1);
  EXPECT_EQ(addMatch("a", "b"), -1);
  EXPECT_EQ(loadMatch("a", "b", 0, 0, 0, 0, 0, 0, 0, 1, 2, 1), -1);
  char name[16] = "unchanged";
  EXPECT_EQ(nodeParas(name, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), -1);
  EXPECT_STREQ(name, "unchanged");
  EXPECT_EQ(nodeNum(), 0);
  EXPECT_EQ(relocate(), 0);
  EXPECT_EQ(reset(), 0);

  // A second initialisation replaces the first manager; clean-up leaves
  // nothing behind and may be repeated.
  EXPECT_EQ(init("/tmp", 0), 0);
  // The folder is accepted without and with its final slash, and no clean-up is needed between the
  // two calls.
  EXPECT_EQ(init("/tmp/", 1), 0);
  EXPECT_EQ(nodeNum(), 0);
  // The same -1 now has another cause: a manager exists, but the file does not.
  EXPECT_EQ(addNode("/nonexistent.pno"), -1);
  EXPECT_EQ(clean(), 0);
  EXPECT_EQ(clean(), 0);
  EXPECT_EQ(addNode("/nonexistent.pno"), -1);
  // The bound pointers may dangle once the library is closed, so this comes after the last call.
  dlclose(handle);
}

}  // namespace
