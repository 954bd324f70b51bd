/*
 * Overwrites only the fields that set automatic stitching apart; the caller's standard task
 * supplies the rest.
 */
#include "apps/miravo/CaptureStitchQueue.h"

void ApplyAutoStitchFields(TagStitchTask* task, const std::string& captureName, int autostitch) {
  task->ori_id = captureName;
  task->postfix.clear();
  task->output_type = autostitch == 3 ? 20 : autostitch == 2 ? 10 : 0;
  task->template_mode = 0;
  task->template_file_name.clear();
  task->only_preview = autostitch == 3;
}
