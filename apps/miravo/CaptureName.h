// Capture names on the camera side of the desktop programs. A name is a
// plain capture name of the stitching library (an optional prefix and the
// date and time "yyyy-mm-dd_hh.mm.ss") whose prefix also holds nothing that
// would change a camera request: letters, digits, '-', '_', '.' and the bytes
// of non-ASCII (UTF-8) text only.
#pragma once

#include <string>

bool IsCaptureName(const std::string& name);

// A capture name as the local API takes it in its routes: exactly the
// 19-character date and time "yyyy-mm-dd_hh.mm.ss", digits everywhere but
// at the separators. Names with the camera's user prefix are listed but not
// thumbnailed, summarised, deleted or stitched through the API.
bool IsTimeCaptureName(const std::string& name);
