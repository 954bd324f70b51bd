// Running part of a test as a user without root's rights, and a file-size
// limit that makes writes fail as on a full disk.
#pragma once

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/ChildProcess.h"

namespace testsupport {

constexpr uid_t kNobody = 65534;
// RunAsNobody's result when the child could not become "nobody".
constexpr int kCouldNotDrop = 250;

// Runs `body` in a forked child that has become the unprivileged user
// "nobody" (user and group 65534, no other groups), so that the file
// modes hold for it as for any user; meanwhile the test's temporary folder
// lets others pass (not list). Returns body's result (0..249) as the
// child's exit status, kCouldNotDrop, or -1 when the child did not exit.
inline int RunAsNobody(const std::function<int()>& body) {
  const std::string tmp = ::testing::TempDir();
  struct stat tmpInfo {};
  if (stat(tmp.c_str(), &tmpInfo) != 0) return -1;
  chmod(tmp.c_str(), tmpInfo.st_mode | 0011);
  const pid_t child = ForkChild([&] {
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
      return kCouldNotDrop;
    return body();
  });
  int status = 0;
  const bool waited = child > 0 && waitpid(child, &status, 0) == child;
  chmod(tmp.c_str(), tmpInfo.st_mode);
  return waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// While it lives, a file of this process can grow to `bytes` only: a write
// beyond fails with EFBIG (SIGXFSZ ignored), as one on a full disk fails.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &before_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before_;
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
  struct rlimit before_ {};
  void (*previous_)(int) = SIG_DFL;
};

}  // namespace testsupport
