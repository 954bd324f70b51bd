// Runs a program as a child process for tests: its standard output and error
// go to files, extra environment variables are set for it alone.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// The exit code as the shell sees it (0..255); -1000 when it did not exit.
int RunChild(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& environment,
             const std::string& stdoutPath, const std::string& stderrPath);

}  // namespace testsupport
