// The names a shared library exports, as `nm -D --defined-only` lists them.
#pragma once

#include <set>
#include <string>

namespace testsupport {

// Names in the library's dynamic symbol table that it defines itself; empty
// when nm cannot be run or fails.
std::set<std::string> DefinedDynamicSymbols(const std::string& path);

}  // namespace testsupport
