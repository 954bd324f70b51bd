// The "sti" route: a stitch request of the web page becomes stitch tasks of
// the file link's queue.
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/miravo/CaptureName.h"
#include "apps/miravo/NativeServerCore.h"
#include "apps/miravo/StitchParameters.h"

namespace miravo {

namespace {

// Exposure selections of an exposure series by exposure kind; the first
// merges all exposures.
const std::vector<int>& SeriesOf(int kind) {
  static const std::vector<int> kSeries[] = {{10, -2, 0, 2}, {10, -3, -2, -1, 0, 1, 2}, {10, -5, -3, -1, 0, 1, 2}};
  // Kind 0 and unknown kinds share the first series of four entries; kinds 1 and 2 have seven.
  return kSeries[kind == 1 || kind == 2 ? kind : 0];
}

}  // namespace

int NativeServerCore::GetHdrSel() { return HdrSelOf(settings_.Get("stitchhdr")); }

// Collects one task in pendingTasks_, where the runner does not see it until UpdateStitchTasks.
// Null texts become empty ones.
void NativeServerCore::PushStitchTask(const char* ori_id, const char* postfix, int pno_quality, int jpg_quality,
                                      int mode_pro, int hdr_sel, int output_type, int output_jpg_type, int stitch_mode,
                                      int gyro_mode, int template_mode, const char* template_file_name, int color_mode,
                                      int extend_mode, int wb_mode, double wb_conf_b, double wb_conf_g,
                                      double wb_conf_r, double logo_angle, int gamma_mode, double luminance,
                                      double contrast, bool only_preview) {
  TagStitchTask t;
  t.ori_id = ori_id ? ori_id : "";
  t.postfix = postfix ? postfix : "";
  t.pno_quality = pno_quality;
  t.jpg_quality = jpg_quality;
  t.mode_pro = mode_pro;
  t.hdr_sel = hdr_sel;
  t.output_type = output_type;
  t.output_jpg_type = output_jpg_type;
  t.stitch_mode = stitch_mode;
  t.gyro_mode = gyro_mode;
  t.template_mode = template_mode;
  t.template_file_name = template_file_name ? template_file_name : "";
  t.color_mode = color_mode;
  t.extend_mode = extend_mode;
  t.wb_mode = wb_mode;
  t.wb_conf_b = wb_conf_b;
  t.wb_conf_g = wb_conf_g;
  t.wb_conf_r = wb_conf_r;
  t.logo_angle = logo_angle;
  t.gamma_mode = gamma_mode;
  t.luminance = luminance;
  t.contrast = contrast;
  t.only_preview = only_preview;
  std::lock_guard<std::recursive_mutex> lock(fileLink_.QueueLock());
  pendingTasks_.push_back(t);
}

// Hands over the whole batch under one lock. If tasks arrived singly, PopStitchTask could pick one
// that uses a template before the task making it was queued.
void NativeServerCore::UpdateStitchTasks() {
  std::lock_guard<std::recursive_mutex> lock(fileLink_.QueueLock());
  fileLink_.AppendStitchTasks(pendingTasks_);
  pendingTasks_.clear();
}

// Reads "kind_mark_name;name...", for example "1_1_2024-05-17_10.20.30;2024-05-17_10.20.31". Both
// numbers must be there, because capture names contain "_" themselves. Names gather in idList_
// over several requests until one with mark 1 turns them all into tasks, using that request's
// kind.
unsigned char* NativeServerCore::Stitch(int* length, int* status, char* contentType, const std::string& mainName) {
  if (mainName == "cancel") {
    fileLink_.CancelStitch(cameraSource_.load());
    return GetOKStr(length, status, contentType);
  }
  // The added ";" ends the last name too, so the loop below needs no special case for it.
  std::string rest = mainName + ";";
  int kind = 0, mark = 1;
  size_t bar = rest.find('_');
  if (bar != std::string::npos) {
    kind = std::atoi(rest.substr(0, bar).c_str());
    rest = rest.substr(bar + 1);
  }
  bar = rest.find('_');
  if (bar != std::string::npos) {
    mark = std::atoi(rest.substr(0, bar).c_str());
    rest = rest.substr(bar + 1);
  }
  const StitchDerivedSettings d = DeriveStitchSettings(settings_, kind == 3);
  const int out = settings_.Get("stitchout");
  // For kinds below 3 the setting decides: 0 or 1 gives 0 (standard), 2 gives 1 (Pro colour),
  // anything else 2 (Pro raw). Kinds above 4 give 3. A setting of 4 is tested before this value
  // below and queues two tasks per capture.
  const int choice = kind < 3 ? (out == 0 || out == 1 ? 0 : out == 2 ? 1 : 2) : kind == 3 ? 0 : kind == 4 ? 2 : 3;

  // Held to the end, as it guards idList_ as well as both task lists; the calls below lock the
  // same recursive mutex again.
  std::lock_guard<std::recursive_mutex> lock(fileLink_.QueueLock());
  for (size_t start = 0, end; (end = rest.find(';', start)) != std::string::npos; start = end + 1) {
    // Names become paths and options of KestrioCore: only capture names pass.
    const std::string name = rest.substr(start, end - start);
    // Other names are dropped silently, and the answer is still OK.
    if (IsTimeCaptureName(name)) idList_.push_back(name);
  }
  // More names are to follow: those gathered so far stay in idList_.
  if (mark != 1) return GetOKStr(length, status, contentType);

  // Queues a task of the form with the fields a request chooses.
  auto push = [&](StitchTaskForm form, const std::string& name, const std::string& postfix, int hdrSel,
                  int outputType, int templateMode, const std::string& templateFile) {
    const TagStitchTask t = StitchTaskOf(d, form, name);
    PushStitchTask(t.ori_id.c_str(), postfix.c_str(), t.pno_quality, t.jpg_quality, t.mode_pro, hdrSel, outputType,
                   t.output_jpg_type, t.stitch_mode, t.gyro_mode, templateMode, templateFile.c_str(), t.color_mode,
                   t.extend_mode, t.wb_mode, t.wb_conf_b, t.wb_conf_g, t.wb_conf_r, t.logo_angle, t.gamma_mode,
                   t.luminance, t.contrast, t.only_preview);
  };
  const int n = static_cast<int>(idList_.size());
  const bool reverse = kind == 2 && settings_.Get("stitchorder") == 1;
  for (int i = 0; i < n; i++) {
    // Here each capture is a chain of its own, with its own template file.
    if (kind == 3 || kind == 4) {
      const std::string& name = idList_[i];
      const std::vector<int>& series = SeriesOf(exposureKinds_.Kind(name));
      const std::string templateFile = outputFolder_ + name + ".tpl";
      const int last = static_cast<int>(series.size()) - 1;
      for (int j = 0; j <= last; j++) {
        // For the series 10, -2, 0, 2 the postfixes are "", "_0", "_1" and "_2", which keep the
        // output names of one capture apart.
        const std::string postfix = j == 0 ? std::string() : "_" + std::to_string(j - 1);
        // The merged exposure makes the template, the others use it, and the last deletes it by
        // its negative mode. All tasks of a series are equal in output_type % 100, so they leave
        // the queue in this order.
        const int templateMode = j == 0 ? 4 : j == last ? -5 : 5;
        if (kind == 3)
          push(StitchTaskForm::kStandard, name, postfix, series[j], j == 0 ? d.modelOut * 100 : 0, templateMode,
               templateFile);
        else
          push(StitchTaskForm::kProRaw, name, postfix, series[j], 2, templateMode, templateFile);
      }
      continue;
    }
    const std::string& name = reverse ? idList_[n - 1 - i] : idList_[i];
    const std::string& first = reverse ? idList_[n - 1] : idList_[0];
    int templateMode = 0;
    if (kind == 1) {
      templateMode = i == 0 ? 2 : 3;
      // Three captures get 2, 3 and -3; a single one gets -2, making and deleting the file itself.
      if (i == n - 1) templateMode = -templateMode;
    } else if (kind == 2) {
      templateMode = i == 0 ? 4 : 5;
      // The negative mode belongs on the task that runs last, and PopStitchTask takes the maker
      // first, then the greatest names. With a list C, B, A, newest first, the plain order runs C,
      // B, A and ends at i = n - 1. Reversed, A makes the template, then C and B run, so the last
      // one is B at i = 1.
      if (reverse ? i == 1 : i == n - 1) templateMode = -templateMode;
    }
    const bool chain = kind == 1 || kind == 2;
    const std::string templateFile = chain ? outputFolder_ + first + ".tpl" : std::string();
    if (out == 4) {
      push(StitchTaskForm::kStandard, name, "", d.hdrSel, d.modelOut * 100, templateMode, templateFile);
      // The "_" gives the raw chain its own template file, so the standard chain's last task
      // cannot delete it too early.
      push(StitchTaskForm::kProRaw, name, "", d.hdrSel, 2, templateMode,
           chain ? outputFolder_ + "_" + first + ".tpl" : std::string());
    } else if (choice == 0) {
      push(StitchTaskForm::kStandard, name, "", d.hdrSel, d.modelOut * 100, templateMode, templateFile);
    } else if (choice == 1) {
      push(StitchTaskForm::kProColour, name, "", d.hdrSel, 1, templateMode, templateFile);
    } else {
      // The choice, 2 or 3, serves as the output type as well.
      push(StitchTaskForm::kProRaw, name, "", d.hdrSel, choice, templateMode, templateFile);
    }
  }
  UpdateStitchTasks();
  // Without this the next request would stitch these captures again.
  idList_.clear();
  return GetOKStr(length, status, contentType);
}

// Gives the running capture's progress (0 to 10000), 0 for one still waiting and -1 for any other.
// The running task is asked first because it has already left the queue. An empty name is
// excluded, as it would equal the idle link's empty task.
int NativeServerCore::FileLinkQueue::StitchState(const std::string& captureName) {
  MiravoFileLink& link = core_.fileLink_;
  std::lock_guard<std::recursive_mutex> lock(link.QueueLock());
  if (!captureName.empty() && link.CurrentTask().ori_id == captureName) return link.Progress();
  return link.IsInStitchTasks(captureName.c_str()) ? 0 : -1;
}

void NativeServerCore::FileLinkQueue::QueueAutoStitch(const std::vector<std::string>& captureNames, int autostitch) {
  std::lock_guard<std::recursive_mutex> lock(core_.fileLink_.QueueLock());
  // The settings' standard task, without the JPEG rule of a stitch request.
  const StitchDerivedSettings d = DeriveStitchSettings(core_.settings_, false);
  for (const std::string& name : captureNames) {
    TagStitchTask task = StitchTaskOf(d, StitchTaskForm::kStandard, name);
    // Works on the finished task, so it has to follow StitchTaskOf.
    ApplyAutoStitchFields(&task, name, autostitch);
    core_.pendingTasks_.push_back(task);
  }
  core_.UpdateStitchTasks();
}

void NativeServerCore::FileLinkQueue::CancelStitch(bool cameraSource) { core_.fileLink_.CancelStitch(cameraSource); }

}  // namespace miravo
