// Child processes for tests: every program or forked body a test starts
// goes through here, so that it ends with its test however the test ends.
//
// The child is told to take SIGKILL when its starter goes
// (prctl(PR_SET_PDEATHSIG)): a test ended by ctest's time-out, Ctrl-C or
// SIGKILL leaves no child running; one whose starter was gone before the
// signal was set ends at once. The kernel sends the signal when the
// *thread* that forked ends, not the process: start children from the
// test's own thread, or from one that outlives them. The test tools that
// the programs under test start themselves tie themselves to their starter
// (tests/support/StarterTie.h).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ChildOptions {
  // Set (or, with unset, taken out of) the test's environment for the
  // child alone.
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::string> unset;
  // Where its standard output and error go; empty: the test's own.
  std::string stdoutPath, stderrPath;
  // A descriptor (a pipe's end, say) for its standard output instead of a
  // file; -1: stdoutPath.
  int stdoutFd = -1;
  // The child leads a process group of its own, so that kill(-pid, ...)
  // ends what it starts too.
  bool ownGroup = false;
  // Run in the child right before its program (a right it gives up, say);
  // false ends the child with prepareFailedCode. Only system calls there:
  // the child of a process with threads must not allocate.
  std::function<bool()> prepare;
  int prepareFailedCode = 127;
};

// Starts argv[0] (a path) with argv; its process id, -1 when it could not
// be forked. The program that cannot be run ends with 127.
pid_t StartChild(const std::vector<std::string>& argv, const ChildOptions& options = {});

// Forks a child that runs body (no program) and exits with what it
// returns, without the test's exit handlers; its process id or -1.
pid_t ForkChild(const std::function<int()>& body);

// Runs a program to its end: the exit code as the shell sees it (0..255);
// -1000 when it did not exit (a signal) or could not be started.
int RunChild(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& environment,
             const std::string& stdoutPath, const std::string& stderrPath);

// Runs a program, in a process group of its own, for at most
// timeoutSeconds: then it is killed with what it started. The exit code
// (0..255), or -1 when it was killed, ended by a signal or did not start.
int RunChildWithin(const std::vector<std::string>& argv, const std::string& stdoutPath, const std::string& stderrPath,
                   int timeoutSeconds);

}  // namespace testsupport
