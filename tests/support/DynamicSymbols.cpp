/*
 * Runs nm through a shell pipe and keeps the last word of each output line.
 */
#include "tests/support/DynamicSymbols.h"

#include <cstdio>

namespace testsupport {

std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::set<std::string> names;
  const std::string command = "nm -D --defined-only '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return names;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string text(line);
    text.erase(text.find_last_not_of("\r\n") + 1);
    const size_t space = text.find_last_of(' ');
    names.insert(space == std::string::npos ? text : text.substr(space + 1));
  }
  // A non-zero exit status discards the names already read, so a failed run cannot pass for a
  // short list.
  if (pclose(pipe) != 0) names.clear();
  return names;
}

}  // namespace testsupport
