// Synthetic camera-like frames for codec tests and benchmarks.
#pragma once

#include <cstdint>
#include <vector>

// A width x height BGR frame (3 bytes a pixel, top-down rows): smooth colour
// gradients with a little deterministic texture, like a lens image.
std::vector<unsigned char> MakeTestFrameBgr(int width, int height, uint32_t seed);

// A width x height BGR frame of independent random bytes: the worst case for
// the encoder's output size.
std::vector<unsigned char> MakeNoiseFrameBgr(int width, int height, uint32_t seed);
