// Capture names: the camera names a capture by its date and time,
// "yyyy-mm-dd_hh.mm.ss" (19 characters), optionally behind a user prefix of
// up to 11 characters. A capture name becomes file and folder names and a
// request value, so it never holds a path separator or a request delimiter.
#pragma once

#include <string>

constexpr int kCaptureTimeLength = 19;
constexpr int kCapturePrefixMaxLength = 11;

bool IsCaptureName(const std::string& name);
