// A 25-lens capture that a stitch can decode: the preview frames of one
// exposure are real 1632 x 1224 JPEGs, a different picture per lens; every
// other frame stays the small default frame of OriCapture.
#pragma once

#include <string>

#include "tests/support/OriWriter.h"

namespace testsupport {

// hdrMode 2 with exposure 1 is what hdr_sel 0 selects.
OriCapture MakeStitchableCapture(int hdrMode = 2, int exposure = 1);

// The bytes of MakeStitchableCapture(). Encoding its frames takes a while, so
// the bytes are kept in a file of the temporary folder that every test
// process of this build reuses (written under a temporary name and renamed,
// so a reader never sees a part).
const Bytes& StitchableCaptureBytes();

}  // namespace testsupport
