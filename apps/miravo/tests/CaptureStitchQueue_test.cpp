/*
 * Fills a stitch task with telltale values, applies one capture's auto-stitch fields, and checks
 * which values were overwritten and which stayed.
 */
#include "apps/miravo/CaptureStitchQueue.h"

#include <gtest/gtest.h>

TEST(AutoStitchTask, OutputTypeAndPreviewsBySettingOnAStandardTask) {
  const struct {
    int autostitch, outputType;
    bool onlyPreview;
  } cases[] = {{1, 0, false}, {2, 10, false}, {3, 20, true}, {4, 0, false}};
  for (const auto& c : cases) {
    TagStitchTask task;
    task.ori_id = "other";
    task.postfix = "_1";
    task.pno_quality = task.jpg_quality = 90;
    task.hdr_sel = 10;
    task.output_type = 100;
    task.template_mode = -5;
    task.template_file_name = "t.tpl";
    task.only_preview = true;
    task.color_mode = 3;
    // Settings 1 and 4 expect output type 0, 2 expects 10, and 3 expects 20 with the preview
    // alone. The 100 set above is none of these, so a setting that left output_type as it was
    // would fail.
    ApplyAutoStitchFields(&task, "2024-05-17_10.20.30", c.autostitch);
    EXPECT_EQ(task.ori_id, "2024-05-17_10.20.30");
    EXPECT_EQ(task.postfix, "");
    EXPECT_EQ(task.output_type, c.outputType) << c.autostitch;
    EXPECT_EQ(task.only_preview, c.onlyPreview) << c.autostitch;
    EXPECT_EQ(task.template_mode, 0);
    EXPECT_EQ(task.template_file_name, "");
    // The standard task's own fields stay.
    EXPECT_EQ(task.pno_quality, 90);
    EXPECT_EQ(task.hdr_sel, 10);
    EXPECT_EQ(task.color_mode, 3);
  }
}
