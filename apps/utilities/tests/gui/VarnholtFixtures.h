// Captures for the calibration tool's tests: small ones (tiny lens JPEGs,
// which the matching run refuses) for the list and the checks, and scene
// captures whose full-size lens images are real overlapping views, kept in
// the build tree's test cache.
#pragma once

#include <string>
#include <vector>

#include "tests/support/OriWriter.h"

namespace varnholttest {

// A small capture (OriCapture::Make) of the 25-lens kind (deviceId 2) or the
// 3-lens kind (deviceId 10 and up) written to path.
bool WriteSmallCapture(const std::string& path, int deviceId);

// A synthetic capture of the textured sphere: the 25-lens camera with
// lenses 0, 1 and 2 rendered at full size (the other lenses a plain gray
// full-size JPEG), or the 3-lens camera's 30 images with images 0, 1 and 3
// rendered (the others gray). Made once into the test cache; the path of the
// kept file, empty when it cannot be made.
std::string SceneCapture(bool threeLens);

// The lens records (32 bytes each) a capture file holds, read as the tool
// reads them; empty when it does not parse.
std::string CaptureRecords(const std::string& path);

}  // namespace varnholttest
