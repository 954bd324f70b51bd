// The shared library as the calibration tool sees it: loaded by path, its
// eight functions bound by name, nothing else exported.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "libs/zentrava/Zentrava.h"
#include "tests/support/BuildTreePaths.h"
#include "tests/support/DynamicSymbols.h"

namespace {

// The set's order doesn't matter, so the names are listed as the calibration tool would call them.
// Both tests read this one list.
const std::set<std::string> kNames = {"ConfigMatchInit",         "ConfigInitImageDIB",
                                      "ConfigMatchImages",       "ConfigGetMatchNum",
                                      "ConfigGetMatchRelateImageIndex", "ConfigGetMatchedPairNum",
                                      "ConfigGetMatchedPair",    "ConfigMatchClean"};

// Set equality fails both ways: on a name that is missing and on a helper that slipped into the
// dynamic symbol table.
TEST(ZentravaExports, ExportsExactlyTheEightNames) {
  EXPECT_EQ(testsupport::DefinedDynamicSymbols(buildtree::kZentravaLibrary), kNames);
}

TEST(ZentravaExports, EveryFunctionBindsByNameAndAnswers) {
  // RTLD_NOW resolves the library's undefined functions during the load, so a missing dependency
  // fails here and not at a later call.
  void* handle = dlopen(buildtree::kZentravaLibrary, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  for (const std::string& name : kNames) EXPECT_NE(dlsym(handle, name.c_str()), nullptr) << name;
  // decltype only takes the type from the header, so the call goes through the address dlsym
  // found.
  auto* init = reinterpret_cast<decltype(ConfigMatchInit)*>(dlsym(handle, "ConfigMatchInit"));
  auto* count = reinterpret_cast<decltype(ConfigGetMatchNum)*>(dlsym(handle, "ConfigGetMatchNum"));
  auto* relate = reinterpret_cast<decltype(ConfigGetMatchRelateImageIndex)*>(dlsym(handle, "ConfigGetMatchRelateImageIndex"));
  auto* clean = reinterpret_cast<decltype(ConfigMatchClean)*>(dlsym(handle, "ConfigMatchClean"));
  ASSERT_TRUE(init && count && relate && clean);
  // Without a preceding init the count is -1, not 0.
  EXPECT_EQ(count(), -1);
  EXPECT_EQ(init(25, 0), 0);
  EXPECT_EQ(count(), 55);
  // With 55 pairs the indices run from 0 to 54, so this asks for the last one, lenses 23 and 24.
  EXPECT_EQ(relate(54, 0), 23);
  EXPECT_EQ(relate(54, 1), 24);
  EXPECT_EQ(clean(), 0);
  EXPECT_EQ(count(), -1);
  dlclose(handle);
}

}  // namespace
