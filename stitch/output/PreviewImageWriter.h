// The per-lens preview files of a job ("<folder>IMG_<lens>.<ext>").
#pragma once

// Writes lens `lens`'s PreviewImage (three planes of 1632 x 1224) into the
// preview folder. scratch and secondScratch are work areas of 3 x plane size
// + 2048 bytes each. No result. The writer is not built yet: nothing is
// written.
void WritePreviewImage(int lens, const unsigned char* image, unsigned char* scratch, unsigned char* secondScratch,
                       const char* previewFolder);
