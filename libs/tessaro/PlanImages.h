// Plan pictures of the linking library: PNG files through libpng's
// simplified interface, and the size check every canvas passes before it is
// allocated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessaro {

// Largest plan picture or canvas written, in pixels (1 GiB of RGBA), and
// the largest node plan decoded from a panorama (64 MiB of RGBA).
constexpr int64_t kMaxPlanPixels = int64_t{1} << 28;
constexpr int64_t kMaxNodePlanPixels = int64_t{1} << 24;

// True when width x height pixels are positive, within `limit` and within
// 32 bits each way.
bool PlanSizeAllowed(int64_t width, int64_t height, int64_t limit = kMaxPlanPixels);

// Writes 8-bit pixels of 4 (RGBA) or 2 (gray and alpha) channels, rows
// packed; false when the size is refused or the file cannot be written.
bool WritePlanPng(const std::string& path, int width, int height, int channels, const uint8_t* pixels);

// Decodes a PNG whose own format is RGBA; false for any other format, a
// refused size or bytes that do not decode.
bool DecodeRgbaPng(const uint8_t* bytes, size_t length, int* width, int* height, std::vector<uint8_t>* rgba);
// The size of a PNG whose own format is RGBA, without its pixels.
bool RgbaPngSize(const uint8_t* bytes, size_t length, int* width, int* height);

}  // namespace tessaro
