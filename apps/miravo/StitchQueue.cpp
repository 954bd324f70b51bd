// The file link's stitch-task queue and the members a command line reads.
#include "apps/miravo/MiravoFileLink.h"

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The sign matters: a chain of one capture can carry -2, and then no other task waits for its
// file.
bool MakesTemplate(const TagStitchTask& task) { return task.template_mode == 2 || task.template_mode == 4; }

// A template file named capture name + ".tpl" (after a folder) names the
// capture whose task makes it.
constexpr size_t kTemplateTail = 23;  // 19 characters of the name and ".tpl"
constexpr size_t kNameLength = 19;

}  // namespace

// Picks the greatest capture name, swaps it for the queued task that makes its template if there
// is one, and removes the pick from the queue. An empty queue gives a task with an empty ori_id,
// which Run takes as nothing to do.
TagStitchTask MiravoFileLink::PopStitchTask() {
  Lock lock(queueLock_);
  TagStitchTask candidate;
  if (queue_.empty()) return candidate;
  candidate = queue_.front();
  for (size_t i = 1; i < queue_.size(); i++) {
    const TagStitchTask& task = queue_[i];
    // Byte-wise, the longer text greater at an equal prefix.
    const int order = task.ori_id.compare(candidate.ori_id);
    // The hundreds of output_type do not count: 300 gives 0 and so goes before 2. The strict
    // comparison leaves equal tasks in queue order, which an exposure series needs so that its
    // template is made first.
    if (order > 0 || (order == 0 && task.output_type % 100 < candidate.output_type % 100)) candidate = task;
  }
  if (candidate.template_file_name.size() > kTemplateTail) {
    // From "out/2024-05-17_10.20.30.tpl" this cuts "2024-05-17_10.20.30"; a "_" before the name
    // falls outside the cut.
    const std::string maker =
        candidate.template_file_name.substr(candidate.template_file_name.size() - kTemplateTail, kNameLength);
    for (const TagStitchTask& task : queue_) {
      if (task.ori_id != maker || !MakesTemplate(task)) continue;
      // Once the maker has been popped nothing matches here, and the first choice stands.
      if (!MakesTemplate(candidate) || task.output_type % 100 < candidate.output_type % 100) candidate = task;
    }
  }
  if (!candidate.ori_id.empty()) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      // The candidate is a copy, so its entry is searched for again. Only the first match goes: a
      // capture queued twice is stitched twice.
      if (it->ori_id == candidate.ori_id && it->hdr_sel == candidate.hdr_sel &&
          it->output_type == candidate.output_type) {
        queue_.erase(it);
        break;
      }
    }
  }
  return candidate;
}

bool MiravoFileLink::IsInStitchTasks(const char* captureName) {
  const std::string name = captureName ? captureName : "";
  Lock lock(queueLock_);
  for (const TagStitchTask& task : queue_)
    if (task.ori_id == name) return true;
  return false;
}

// Waiting tasks are dropped, but a running process goes on to its end. The mutex is recursive, so
// ClearStitchTasks can lock it again.
void MiravoFileLink::CancelStitch(bool fromCamera) {
  Lock lock(queueLock_);
  ClearStitchTasks();
  CameraManager::SetCameraSource(fromCamera);
}

void MiravoFileLink::ClearStitchTasks() {
  Lock lock(queueLock_);
  queue_.clear();
}

void MiravoFileLink::AppendStitchTasks(const std::vector<TagStitchTask>& tasks) {
  Lock lock(queueLock_);
  queue_.insert(queue_.end(), tasks.begin(), tasks.end());
}

std::vector<TagStitchTask> MiravoFileLink::QueuedStitchTasks() {
  Lock lock(queueLock_);
  return queue_;
}

TagStitchTask MiravoFileLink::CurrentTask() {
  Lock lock(queueLock_);
  return runningTask_;
}

// Hundredths of a percent: RunProcess stores 3700 for a progress line of 37. It is 0 when nothing
// runs.
int MiravoFileLink::Progress() {
  Lock lock(queueLock_);
  return runningProgress_;
}

void MiravoFileLink::SetProgress(int value) {
  Lock lock(queueLock_);
  runningProgress_ = value;
}

void MiravoFileLink::SetSession(const std::string& session) {
  Lock lock(queueLock_);
  CameraManager::SetSession(session);
}

void MiravoFileLink::SetSaveOriMode(int mode) {
  Lock lock(queueLock_);
  CameraManager::SetSaveOriMode(mode);
}

void MiravoFileLink::SetCameraSource(bool fromCamera) {
  Lock lock(queueLock_);
  CameraManager::SetCameraSource(fromCamera);
}

void MiravoFileLink::SetCaptureFolder(const std::string& folder) {
  Lock lock(queueLock_);
  CameraManager::SetCaptureFolder(folder);
}

bool MiravoFileLink::CameraSource() {
  Lock lock(queueLock_);
  return CameraManager::CameraSource();
}

// Takes effect at the next process start, since RunProcess copies the path under this lock.
void MiravoFileLink::SetStitcherProgram(const std::string& path) {
  Lock lock(queueLock_);
  program_ = path;
}

std::string MiravoFileLink::StitcherProgram() {
  Lock lock(queueLock_);
  return program_;
}
