/*
 * Starts programs or forked functions as children tied to the life of the test. StartChild
 * prepares arguments and environment, forks, and in the child sets up the tie, process group,
 * redirections and prepare hook before execve. RunChild and RunChildWithin build on it and wait
 * for the end, the second with a deadline. Setup steps that fail in the child end it with an exit
 * code, so the parent learns of them through waitpid and not from StartChild.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {

// In the child: SIGKILL once the starter's thread ends; false when the
// starter is gone already (the child has another parent now).
bool TieToStarter(pid_t starter) {
  // The signal is set before the parent is checked. The other way round, a starter that ended
  // between the two steps would go unnoticed and the child would live on.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  return getppid() == starter;
}

// In the child: the file opened for writing onto descriptor target.
bool Redirect(const std::string& path, int target) {
  if (path.empty()) return true;
  // O_CLOEXEC closes this descriptor at execve, while the copy made by dup2 does not inherit the
  // flag and stays open for the program.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool moved = dup2(fd, target) == target;
  close(fd);
  return moved;
}

// The test's environment with the child's changes, as "NAME=value" texts.
std::vector<std::string> ChildEnvironment(const ChildOptions& options) {
  std::vector<std::string> result;
  // True for names the options remove or set. Inherited entries with such names are dropped, so
  // "PATH=/bin" does not end up beside a new PATH.
  const auto changed = [&](const char* entry) {
    const char* equals = std::strchr(entry, '=');
    const std::string name(entry, equals ? static_cast<size_t>(equals - entry) : std::strlen(entry));
    return std::find(options.unset.begin(), options.unset.end(), name) != options.unset.end() ||
           std::any_of(options.environment.begin(), options.environment.end(),
                       [&](const std::pair<std::string, std::string>& kv) { return kv.first == name; });
  };
  for (char** e = environ; *e; ++e)
    if (!changed(*e)) result.emplace_back(*e);
  // Added last, so a name listed in both unset and environment is set.
  for (const auto& kv : options.environment) result.push_back(kv.first + "=" + kv.second);
  return result;
}

// Options that send the child's output and errors to files.
ChildOptions OutputTo(const std::string& stdoutPath, const std::string& stderrPath) {
  ChildOptions options;
  options.stdoutPath = stdoutPath;
  options.stderrPath = stderrPath;
  return options;
}

// The pointers lead into texts, which must outlive them unchanged. The closing null marks the end
// of the list for execve.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& t : texts) pointers.push_back(&t[0]);
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

pid_t StartChild(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) return -1;
  // Everything the child needs is made before the fork: the child of a
  // process with threads runs system calls only.
  std::vector<std::string> args = argv;
  std::vector<std::string> environment = ChildEnvironment(options);
  const std::vector<char*> argp = Pointers(args);
  const std::vector<char*> envp = Pointers(environment);
  // Read before the fork, since in the child getpid would give the child's own number.
  const pid_t starter = getpid();
  const pid_t child = fork();
  // The parent leaves here, with the child's id or with -1 from a failed fork.
  if (child != 0) return child;
  // _exit skips the exit handlers and does not flush output buffers copied from the test, which
  // would otherwise be written twice.
  if (!TieToStarter(starter)) _exit(127);
  if (options.ownGroup) setpgid(0, 0);
  // A given descriptor wins over stdoutPath.
  if (options.stdoutFd >= 0 ? dup2(options.stdoutFd, 1) != 1 : !Redirect(options.stdoutPath, 1)) _exit(127);
  if (!Redirect(options.stderrPath, 2)) _exit(127);
  // Runs after the redirections, so what it writes goes to the child's own output.
  if (options.prepare && !options.prepare()) _exit(options.prepareFailedCode);
  // Returns only on failure. It does not search PATH, hence the need for a path in argv[0].
  execve(argp[0], argp.data(), envp.data());
  _exit(127);
}

pid_t ForkChild(const std::function<int()>& body) {
  const pid_t starter = getpid();
  const pid_t child = fork();
  if (child != 0) return child;
  if (!TieToStarter(starter)) _exit(127);
  // Only the low 8 bits reach the parent, so a body returning 256 looks like 0.
  _exit(body());
}

int RunChild(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& environment,
             const std::string& stdoutPath, const std::string& stderrPath) {
  ChildOptions options = OutputTo(stdoutPath, stderrPath);
  options.environment = environment;
  const pid_t child = StartChild(argv, options);
  if (child < 0) return -1000;
  int status = 0;
  // A signal caught by the test can interrupt the wait, which is then simply repeated.
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
}

int RunChildWithin(const std::vector<std::string>& argv, const std::string& stdoutPath, const std::string& stderrPath,
                   int timeoutSeconds) {
  ChildOptions options = OutputTo(stdoutPath, stderrPath);
  options.ownGroup = true;
  const pid_t child = StartChild(argv, options);
  if (child < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  int status = 0;
  // WNOHANG gives 0 while the child runs, so its end is noticed up to about 20 ms late.
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The negative id addresses the whole process group, which ownGroup created above.
      kill(-child, SIGKILL);
      // Collects the killed child so that no zombie remains.
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
