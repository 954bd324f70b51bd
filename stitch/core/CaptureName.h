// Capture names and the paths joined from them. A capture name is joined into
// paths that are removed, created and renamed, so only a plain name passes:
// an optional prefix followed by the capture's date and time
// "YYYY-MM-DD_hh.mm.ss", without folder separators, "..", or control bytes.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

constexpr size_t kCaptureDateTimeLength = 19;
constexpr size_t kMaxCapturePrefixLength = 64;
// Longest path the library builds (texts of 1024 bytes with the terminator).
constexpr size_t kMaxJoinedPathLength = 1023;

bool IsPlainCaptureName(const char* name);

// Joins the parts into out; false (out left empty) when a part is null or the
// result would be longer than maxLength characters.
bool JoinPath(std::string& out, std::initializer_list<const char*> parts,
              size_t maxLength = kMaxJoinedPathLength);

// The library's name of a job's panorama: "<folder><prefix>YYYY-MM-DD_hh.mm.ss.pno"
// with the date and time of the capture's header, "_<index>" before ".pno"
// when index >= 0; prefix is the capture name without its last 19
// characters when the name has at least 20, else empty. At most 1023
// characters.
std::string MakeOutputFileName(const char* folder, const char* captureName, int year, int month, int day, int hour,
                               int minute, int second, int index);
