// The standard edition's tile write: a lens's colours of one 4 x 4 block
// added into the tile's 8-bit image (blue, green, red, stored mirrored:
// tile column 0 at the right end of a row), each sample capped at 255.
#pragma once

#include <cstdint>

namespace tilerender {

// Adds block pixel (k, j) = 4 j + k, colour[4 j + k] (blue, green, red,
// 0 .. 65,535), as (colour + 128) >> 8 to the image at first + j stride +
// 3 (3 - k); first is the block's top row at its right pixel (k = 3), the
// lowest address of the row. Pixels whose weight is below 1 are left as
// they are, whatever their colours hold.
using BlockAddFunction = void (*)(uint8_t* first, int stride, const int weight[16], const int (*colour)[3]);

// The form picked at start-up: the vector one where the processor has it.
void AddBlock(uint8_t* first, int stride, const int weight[16], const int (*colour)[3]);

// The forms, for comparison: the portable one, and the one in 16-byte
// vectors (null where the processor or the build has no AVX2).
BlockAddFunction PortableBlockAdd();
BlockAddFunction VectorBlockAdd();

}  // namespace tilerender
