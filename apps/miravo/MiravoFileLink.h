// Miravo's file link: the camera client on the camera's file address, which
// never sends a request of its own in Miravo. It owns the stitch-task queue
// and the runner thread that runs every queued task as a KestrioCore process,
// one at a time, and keeps the running task's progress.
//
// The queue lock (recursive) guards the queue, the current task, its progress
// and the texts and flags a command line is built from; every writer of those
// takes it, and the runner never holds it while a process runs. A caller that
// holds the camera lock may take the queue lock, never the other way round.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "apps/miravo/CameraManager.h"
#include "apps/miravo/TagStitchTask.h"
#include "stitch/core/SimpleThreadEx.h"

class MiravoFileLink : public CameraManager, public SimpleThreadEx {
public:
  MiravoFileLink(const char* outputFolder, const char* jpegFolder, const char* cameraAddress, int threadCount,
                 int memoryMode);
  // Stops and joins the runner first: it reads the members below. A running
  // KestrioCore is killed.
  ~MiravoFileLink() override;

  // The next task to run, taken out of the queue: the newest capture first,
  // of one capture the smallest output type modulo 100, and a task that needs
  // a template only after the queued task that makes it. An empty record
  // (empty ori_id) when the queue is empty.
  TagStitchTask PopStitchTask();
  // Whether a queued task has exactly this ori_id.
  bool IsInStitchTasks(const char* captureName);
  // Empties the queue and takes the new source; a running task goes on.
  void CancelStitch(bool fromCamera);
  void ClearStitchTasks();
  void AppendStitchTasks(const std::vector<TagStitchTask>& tasks);
  // A copy of the queue in its order.
  std::vector<TagStitchTask> QueuedStitchTasks();

  // The runner: takes a task every 100 ms, runs it as a KestrioCore process
  // and reads its progress lines until a final value or the process's end.
  int Run() override;

  // The task being run (an empty record while none runs) and its progress in
  // hundredths of a percent.
  TagStitchTask CurrentTask();
  int Progress();

  // The texts and flags of the command line, under the queue lock.
  void SetSession(const std::string& session);
  void SetSaveOriMode(int mode);
  void SetCameraSource(bool fromCamera);
  void SetCaptureFolder(const std::string& folder);
  bool CameraSource();

  // The KestrioCore program; the application's folder + "KestrioCore" by
  // default.
  void SetStitcherProgram(const std::string& path);
  std::string StitcherProgram();

  std::recursive_mutex& QueueLock() { return queueLock_; }

  // The 30 options of KestrioCore's command line for a task, each one
  // argument "-name:value" (doubles with six decimals, whatever the locale).
  std::vector<std::string> StitchArguments(const TagStitchTask& task);

private:
  // Runs one task's process to its end; false when it could not start.
  bool RunProcess(const TagStitchTask& task);
  void SetProgress(int value);

  std::recursive_mutex queueLock_;
  std::vector<TagStitchTask> queue_;
  TagStitchTask runningTask_;
  int runningProgress_ = 0;
  std::string program_;
};

// The text of KestrioCore's progress lines as it arrives in pieces: each
// piece is added to what came before, and the last complete line (ended by
// "\r\n" or "\n") gives the value.
class StitchProgressLines {
public:
  struct Value {
    bool present = false;  // a complete last line arrived with this piece
    int value = 0;         // that line as a decimal integer (0 when it is none)
    bool final = false;    // a negative value or 100: the task has ended
  };

  // Adds bytes (up to their first zero byte) and reads the last line.
  Value Add(const char* bytes, size_t count);

private:
  std::string text_;  // the bytes after the last complete line before this piece
};
