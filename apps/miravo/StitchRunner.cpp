// The file link's runner thread: every queued task becomes one KestrioCore
// process, started from its program path and an argument list (never a
// command-line text, so blanks and quotes in folders and names stay inside
// their option), whose progress lines are read until a final value.
#include <QByteArray>
#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>
#include <thread>

#include "apps/miravo/MiravoFileLink.h"
#include "apps/miravo/StitchTaskCode.h"

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr int kStartWaitMs = 30000;  // longest wait for a process to start
constexpr int kOutputStepMs = 100;   // output is awaited in steps this long, the stop flag looked at between
constexpr int kPollMs = 100;         // the queue is looked at this often
// After a failure code, the longest wait for the line that says why (the
// stitcher writes it once its stitch thread has ended).
constexpr int kCauseWaitMs = 3000;
constexpr size_t kMaxMessageLine = 8192;  // of a stitcher's line kept for the failure's line

std::string ApplicationFolder() {
  // Without an application object (tests) the folder of the executable.
  const QString folder = QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                                      : QFileInfo(QFileInfo("/proc/self/exe").symLinkTarget()).path();
  std::string text = folder.toLocal8Bit().toStdString();
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

std::string Option(const char* name, const std::string& value) { return std::string("-") + name + ":" + value; }
std::string Option(const char* name, int value) { return Option(name, std::to_string(value)); }
std::string Option(const char* name, double value) {
  // KestrioCore reads the value with atof in the C locale.
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text.setf(std::ios::fixed);
  text.precision(6);
  text << value;
  return Option(name, text.str());
}

// A line that is a decimal integer (a sign allowed) gives its value; any
// other line counts as 0.
int LineValue(const std::string& line) {
  if (line.empty()) return 0;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(line.c_str(), &end, 10);
  if (end == line.c_str() || *end != '\0' || std::isspace(static_cast<unsigned char>(line[0]))) return 0;
  if (errno == ERANGE) return value < 0 ? INT_MIN : INT_MAX;
  return static_cast<int>(std::max<long>(INT_MIN, std::min<long>(INT_MAX, value)));
}

// The stitcher's standard error, passed on to Miravo's as it comes; the last
// line of its own ("KestrioCore: ...") is kept: it says why a task failed.
class StitcherMessages {
public:
  void Add(const QByteArray& bytes) {
    if (bytes.isEmpty()) return;
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stderr);
    std::fflush(stderr);
    for (const char c : bytes) {
      if (c != '\n') {
        if (partial_.size() < kMaxMessageLine) partial_ += c;
        continue;
      }
      if (partial_.rfind(kOwnPrefix, 0) == 0) ownLine_ = partial_.substr(std::strlen(kOwnPrefix));
      partial_.clear();
    }
  }
  // The text after "KestrioCore: " of its last line; empty before one.
  const std::string& OwnLine() const { return ownLine_; }

private:
  static constexpr const char* kOwnPrefix = "KestrioCore: ";
  std::string partial_, ownLine_;
};

// What a failed task's line says after its code: the stitcher's own words
// when its line is the one of that code (the meaning and what it adds: the
// camera, the file or folder and the cause); when the stitching library
// refused, the library's cause stands for the code's meaning.
std::string FailureCause(int code, const std::string& stitcherLine) {
  const std::string meaning = StitchTaskCodeText(code);
  if (stitcherLine.rfind(meaning, 0) != 0) return meaning;
  std::string detail = stitcherLine.substr(meaning.size());
  if (detail.rfind(": ", 0) != 0) return meaning;
  detail.erase(0, 2);
  if (detail.rfind("library code ", 0) == 0) return std::string(StitchTaskCodeText(kStitchFailed)) + ": " + detail;
  return meaning + ": " + detail;
}

}  // namespace

StitchProgressLines::Value StitchProgressLines::Add(const char* bytes, size_t count) {
  const void* zero = std::memchr(bytes, 0, count);
  if (zero) count = static_cast<size_t>(static_cast<const char*>(zero) - bytes);
  text_.append(bytes, count);
  Value v;
  size_t lineEnd = std::string::npos;
  if (text_.size() >= 2 && text_.compare(text_.size() - 2, 2, "\r\n") == 0) {
    lineEnd = text_.size() - 2;
    const size_t before = lineEnd == 0 ? std::string::npos : text_.rfind("\r\n", lineEnd - 1);
    const size_t start = before == std::string::npos ? 0 : before + 2;
    v.value = LineValue(text_.substr(start, lineEnd - start));
  } else if (!text_.empty() && text_.back() == '\n') {
    lineEnd = text_.size() - 1;
    const size_t before = lineEnd == 0 ? std::string::npos : text_.rfind('\n', lineEnd - 1);
    const size_t start = before == std::string::npos ? 0 : before + 1;
    v.value = LineValue(text_.substr(start, lineEnd - start));
  } else {
    return v;
  }
  // Only the text after the last complete line can matter later.
  text_.clear();
  v.present = true;
  v.final = v.value < 0 || v.value == 100;
  return v;
}

MiravoFileLink::MiravoFileLink(const char* outputFolder, const char* jpegFolder, const char* cameraAddress,
                               int threadCount, int memoryMode)
    : CameraManager(outputFolder, jpegFolder, cameraAddress, true, threadCount, memoryMode),
      program_(ApplicationFolder() + "KestrioCore") {}

MiravoFileLink::~MiravoFileLink() { TerminateThread(); }

std::vector<std::string> MiravoFileLink::StitchArguments(const TagStitchTask& task) {
  Lock lock(queueLock_);
  return {Option("stitch_thread_num", ThreadCount()),
          Option("stitch_mem_mode", MemoryMode()),
          Option("pano_file_dir", OutputFolder()),
          Option("jpg_file_dir", JpegFolder()),
          Option("ori_file_dir", CameraManager::CameraSource() ? std::string() : CaptureFolder()),
          Option("session", Session()),
          Option("save_ori_mode", SaveOriMode()),
          Option("ori_id", task.ori_id),
          Option("postfix", task.postfix),
          Option("pno_quality", task.pno_quality),
          Option("jpg_quality", task.jpg_quality),
          Option("mode_pro", task.mode_pro),
          Option("hdr_sel", task.hdr_sel),
          Option("output_type", task.output_type),
          Option("output_jpg_type", task.output_jpg_type),
          Option("stitch_mode", task.stitch_mode),
          Option("gyro_mode", task.gyro_mode),
          Option("template_mode", task.template_mode),
          Option("template_file_name", task.template_file_name),
          Option("color_mode", task.color_mode),
          Option("extend_mode", task.extend_mode),
          Option("logo_angle", task.logo_angle),
          Option("wb_mode", task.wb_mode),
          Option("wb_conf_b", task.wb_conf_b),
          Option("wb_conf_g", task.wb_conf_g),
          Option("wb_conf_r", task.wb_conf_r),
          Option("gamma_mode", task.gamma_mode),
          Option("luminance", task.luminance),
          Option("contrast", task.contrast),
          Option("only_preview", task.only_preview ? 1 : 0)};
}

int MiravoFileLink::Run() {
  if (stopFlag.load()) return 0;
  for (;;) {
    const TagStitchTask task = PopStitchTask();
    if (!task.ori_id.empty()) {
      {
        Lock lock(queueLock_);
        runningTask_ = task;
        runningProgress_ = 0;
      }
      RunProcess(task);
      Lock lock(queueLock_);
      runningTask_ = TagStitchTask();
      runningProgress_ = 0;
    }
    for (int waited = 0; waited < kPollMs && !stopFlag.load(); waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (stopFlag.load()) return 0;
  }
}

bool MiravoFileLink::RunProcess(const TagStitchTask& task) {
  QStringList arguments;
  QString program;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  std::string capture;  // the capture as a message names it
  {
    Lock lock(queueLock_);
    capture = CameraManager::CameraSource() ? task.ori_id + " of the camera at " + Address()
                                            : CaptureFolder() + task.ori_id + ".ori";
    for (const std::string& argument : StitchArguments(task)) arguments << QString::fromLocal8Bit(argument.c_str());
    program = QString::fromLocal8Bit(program_.c_str());
    // KestrioCore downloads from the camera this link names, at the link's
    // rate floor.
    environment.insert("KESTRIO_CAMERA_ADDRESS", QString::fromLocal8Bit(Address().c_str()));
    environment.insert("KESTRIO_RATE_FLOOR", QString::fromStdString(RateFloorText(Timeouts().rate)));
  }
  QProcess process;
  process.setReadChannel(QProcess::StandardOutput);
  process.setProcessChannelMode(QProcess::SeparateChannels);
  process.setProcessEnvironment(environment);
  process.start(program, arguments, QIODevice::ReadWrite);
  if (!process.waitForStarted(kStartWaitMs)) {
    // The task is dropped; nothing else shows it.
    std::fprintf(stderr, "Miravo: the stitch of capture %s failed: the stitcher %s cannot be started: %s\n",
                 capture.c_str(), qPrintable(program), process.errorString().toLocal8Bit().constData());
    return false;
  }

  StitchProgressLines lines;
  StitchProgressLines::Value last;
  StitcherMessages messages;
  bool ended = false;  // the process ended before a final value
  while (!stopFlag.load()) {
    // Looked at before the read, so that what a process wrote before its end
    // is still read.
    const bool running = process.state() == QProcess::Running;
    if (running) process.waitForReadyRead(kOutputStepMs);
    messages.Add(process.readAllStandardError());
    const QByteArray bytes = process.readAllStandardOutput();
    const StitchProgressLines::Value v = lines.Add(bytes.constData(), static_cast<size_t>(bytes.size()));
    if (v.present && v.value >= 0) SetProgress(std::min(v.value, 100) * 100);
    if (v.present) last = v;
    ended = !v.final && !running;
    if (v.final || !running) break;
  }
  SetProgress(0);
  const bool failed = last.final && last.value < 0;
  if (failed) {
    // The line that says why follows the code, once the stitcher has ended
    // its stitch.
    process.setReadChannel(QProcess::StandardError);
    for (int waited = 0; messages.OwnLine().empty() && process.state() == QProcess::Running &&
                         waited < kCauseWaitMs && !stopFlag.load();
         waited += kOutputStepMs) {
      process.waitForReadyRead(kOutputStepMs);
      messages.Add(process.readAllStandardError());
    }
  }
  messages.Add(process.readAllStandardError());
  // The capture list shows a failed task as one no longer queued: the
  // failure is named here, with the stitcher's code and its cause.
  if (failed)
    std::fprintf(stderr, "Miravo: the stitch of capture %s failed: code %d: %s\n", capture.c_str(), last.value,
                 FailureCause(last.value, messages.OwnLine()).c_str());
  else if (ended && process.exitStatus() == QProcess::CrashExit)
    std::fprintf(stderr, "Miravo: the stitch of capture %s failed: the stitcher crashed before a result\n",
                 capture.c_str());
  else if (ended)
    std::fprintf(stderr,
                 "Miravo: the stitch of capture %s failed: the stitcher ended with exit code %d and no result\n",
                 capture.c_str(), process.exitCode());
  if (process.state() != QProcess::NotRunning) {
    // After a failure code, or when Miravo quits: the process is not waited for.
    process.kill();
    process.waitForFinished(kStartWaitMs);
  }
  return true;
}
