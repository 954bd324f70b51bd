/*
 * Runs one stitch task on its own thread: the task's mode_pro chooses between two library calls,
 * files are removed before and after the call, and its return value is stored for Result(). Task
 * and folder are copied into members, while the status block stays a bare pointer that must remain
 * valid until the destructor has returned.
 */
#include "apps/miravo/PanoStitcher.h"

#include <cstdio>
#include <cstdlib>

PanoStitcher::PanoStitcher(LumiskReader reader, int threadCount, int memoryMode, const char* outputFolder,
                           const TagStitchTask& task, unsigned char* statusBlock)
    : reader_(reader),
      threadCount_(threadCount),
      memoryMode_(memoryMode),
      outputFolder_(outputFolder ? outputFolder : ""),
      task_(task),
      statusBlock_(statusBlock) {}

// Must happen in this destructor: the members Run reads are destroyed right after this body.
PanoStitcher::~PanoStitcher() { TerminateThread(); }

int PanoStitcher::Run() {
  const TagStitchTask& t = task_;
  // The sign is a flag of its own: -5 stitches with template mode 5 and has the template file
  // removed afterwards.
  const int templateMode = std::abs(t.template_mode);
  int result;
  if (t.mode_pro != 0) {
    result = ProMakePanoramaBuf(threadCount_, memoryMode_, reader_, outputFolder_.c_str(), t.ori_id.c_str(),
                                t.hdr_sel, t.logo_angle, t.luminance, t.contrast, t.wb_conf_b, t.wb_conf_g,
                                t.wb_conf_r, 1.0, t.output_type, t.color_mode, t.extend_mode, t.output_jpg_type,
                                t.jpg_quality, t.stitch_mode, t.gyro_mode, templateMode,
                                t.template_file_name.c_str(), t.gamma_mode, t.wb_mode, statusBlock_);
  } else {
    // An old panorama of the capture goes first, unless this job only
    // re-renders single exposures from a template made of this capture.
    const bool keepOld = t.hdr_sel <= 9 && templateMode == 5 &&
                         (t.ori_id.empty() || t.template_file_name.find(t.ori_id) != std::string::npos);
    // Folder and name are joined as they stand, so outputFolder_ has to end with a separator.
    if (!keepOld) std::remove((outputFolder_ + t.ori_id + ".pno").c_str());
    result = MakePanoramaBuf(threadCount_, memoryMode_, reader_, outputFolder_.c_str(), t.ori_id.c_str(), t.hdr_sel,
                             t.logo_angle, t.luminance, t.contrast, t.wb_conf_b, t.wb_conf_g, t.wb_conf_r, 1.0,
                             t.output_type, t.color_mode, t.output_jpg_type, t.pno_quality, t.stitch_mode,
                             t.gyro_mode, templateMode, t.template_file_name.c_str(), t.gamma_mode, t.wb_mode,
                             statusBlock_);
  }
  // Stored before the template is removed, so a poller may see the result while that file still
  // exists.
  result_.store(result);
  if (t.template_mode < 0 && !t.template_file_name.empty()) std::remove(t.template_file_name.c_str());
  return result;
}
