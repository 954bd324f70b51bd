// fake_kestrio: stands in for KestrioCore where a test runs Miravo's stitch
// runner. It records its arguments, then follows a script: prints lines
// exactly as scripted (each step one write), waits, hangs, writes a test
// panorama named ori_id + postfix + ".pno" into -pano_file_dir.
//
// The folder FAKE_KESTRIO_DIR holds the script and the record: each run
// appends one line to runs.log, its process id, the camera address it was
// given (KESTRIO_CAMERA_ADDRESS) and then every argument, separated by the
// byte 0x1F; the rate floor it was given (KESTRIO_RATE_FLOOR) goes to
// rate.txt. The script is the first of
// <ori_id><postfix>.script, <ori_id>.script and default.script that exists;
// without one the run writes the panorama and prints 100. Script lines:
//   print TEXT   TEXT with \n, \r and \\ turned into their bytes
//   eprint TEXT  the same on standard error
//   sleep MS
//   wait NAME    until the file NAME of the folder exists (at most 60 s)
//   hang         sleeps until killed
//   crash        ends by a signal, as a crashing stitcher does
//   pno          writes the panorama
//   exit CODE
// It ends with the process that started it (tests/support/StarterTie.h).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/PanoTestWriter.h"
#include "tests/support/StarterTie.h"

namespace {

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char c = text[++i];
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  testsupport::EndWithStarter();
  std::map<std::string, std::string> options;
  for (int i = 1; i < argc; i++) {
    const std::string argument = argv[i];
    const size_t colon = argument.find(':');
    if (argument.size() > 1 && argument[0] == '-' && colon != std::string::npos)
      options[argument.substr(1, colon - 1)] = argument.substr(colon + 1);
  }
  const char* folderText = std::getenv("FAKE_KESTRIO_DIR");
  const std::string folder = folderText ? std::string(folderText) + "/" : std::string();
  if (!folder.empty()) {
    const char* camera = std::getenv("KESTRIO_CAMERA_ADDRESS");
    std::string line = std::to_string(getpid()) + "\x1f" + (camera ? camera : "");
    for (int i = 1; i < argc; i++) line += std::string("\x1f") + argv[i];
    line += "\n";
    const int log = open((folder + "runs.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) {
      WriteAll(log, line);
      close(log);
    }
    if (const char* rate = std::getenv("KESTRIO_RATE_FLOOR")) {
      const int file = open((folder + "rate.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (file >= 0) {
        WriteAll(file, rate);
        close(file);
      }
    }
  }
  const std::string id = options["ori_id"], postfix = options["postfix"];
  std::string script = "pno\nprint 100\\n\n";
  for (const std::string& name : {id + postfix, id, std::string("default")}) {
    if (!folder.empty() && Exists(folder + name + ".script")) {
      std::ifstream in(folder + name + ".script");
      script.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      break;
    }
  }
  std::istringstream steps(script);
  for (std::string step; std::getline(steps, step);) {
    const size_t blank = step.find(' ');
    const std::string verb = step.substr(0, blank);
    const std::string value = blank == std::string::npos ? std::string() : step.substr(blank + 1);
    if (verb == "print") {
      WriteAll(1, Unescape(value));
    } else if (verb == "eprint") {
      WriteAll(2, Unescape(value));
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(value.c_str())));
    } else if (verb == "wait") {
      for (int i = 0; i < 6000 && !Exists(folder + value); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (verb == "hang") {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    } else if (verb == "crash") {
      kill(getpid(), SIGKILL);
    } else if (verb == "pno") {
      testsupport::PanoTestOptions o;
      o.name = id;
      o.markerTiles = true;
      // Written aside and renamed, so that a reader of the folder never
      // sees half a panorama.
      const std::string path = options["pano_file_dir"] + id + postfix + ".pno";
      if (!testsupport::WritePanoTestFile(path + ".part", o) || std::rename((path + ".part").c_str(), path.c_str()) != 0)
        return 3;
    } else if (verb == "exit") {
      return std::atoi(value.c_str());
    }
  }
  return 0;
}
