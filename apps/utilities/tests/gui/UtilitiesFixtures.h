// Inputs for the packer's and the converter's tests: panorama pictures with
// their ".inf" files, packed containers, and picture comparisons.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/PanoTestWriter.h"

namespace utiltest {

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> bgr;  // rows top to bottom
};

// Low-frequency colour waves with sharp-edged 64-pixel blocks.
Picture WavePicture(int width, int height);

// Writes the picture as a JPEG of that quality (4:4:4) and returns the
// picture as that JPEG decodes; an empty picture when it failed.
Picture WriteJpeg(const std::string& path, const Picture& picture, int quality);
Picture ReadJpeg(const std::string& path);

// Peak signal-to-noise ratio over all three channels, in dB.
double Psnr(const Picture& a, const Picture& b);

// The width and height of top level M of a whole-sphere container.
void TopLevelSize(int topLevel, int* width, int* height);

// Writes base.jpg (a wave picture of top level M, quality 95) and base.inf;
// returns the decoded JPEG.
Picture WritePackerInput(const std::string& base, int topLevel);

// Runs the packer on base.jpg and base.inf into pno; "" or its message.
std::string Pack(const std::string& base, const std::string& pno);

// One packed panorama of top level M (10 or 11) per test process, shared by
// the tests that only read it: base.jpg, base.inf and the container.
struct Packed {
  std::string base, pno;
  Picture source;      // the JPEG as it decodes
  std::string result;  // "" when packed, else the packer's message
};
const Packed& PackedPanorama(int topLevel);

std::vector<uint8_t> ReadBytes(const std::string& path);
bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// A test folder of its own under the test's temporary folder.
std::string FreshFolder(const std::string& name);

}  // namespace utiltest
