// A synthetic 25-lens capture (a textured sphere seen by the nominal camera,
// three exposures) whose preview frames a stitch can decode; its full-size
// frames are plain gray pictures.
#pragma once

#include <string>

#include "tests/support/OriWriter.h"
#include "tests/support/SyntheticCapture.h"

namespace testsupport {

OriCapture MakeStitchableCapture();

// The bytes of MakeStitchableCapture(). Rendering takes a while, so the bytes
// are kept in a file of the build folder that every test process reuses
// (written under a temporary name and renamed, so a reader never sees a
// part).
const Bytes& StitchableCaptureBytes();

// A synthetic 25-lens capture of the scene whose full-size frames are
// rendered from the scene too (three exposures), and its ground truth. Kept
// in the build folder like the stitchable capture. False when it can be
// neither read nor made.
bool RenderedCapture(SyntheticSceneKind kind, Bytes* bytes, SyntheticTruth* truth);

// The same for a capture made with the given options, kept under `name`
// (a name stands for one set of options: give a new name, or a new version
// in it, when the options change).
bool RenderedCapture(const SyntheticOptions& options, const std::string& name, Bytes* bytes, SyntheticTruth* truth);

}  // namespace testsupport
