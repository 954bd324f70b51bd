// The stitch parameters Miravo derives from its settings block, and the
// three kinds of task a stitch request or automatic stitching queues.
#pragma once

#include <string>

#include "apps/miravo/SettingsBlock.h"
#include "apps/miravo/TagStitchTask.h"

struct StitchDerivedSettings {
  int quality = -1;   // JPEG quality of standard tasks; -1 when no JPEG is chosen
  int jpegType = 0;   // 1 for "stitchquality" 3
  int wbMode = 0;     // "stitchwb", cut to at most 10
  double gainB = 1.0, gainG = 1.0, gainR = 1.0;
  double logoAngle = -1.0;  // radians; -1 without a logo
  double luminance = 1.0, contrast = 1.0;
  int hdrSel = 10;
  int stitchMode = 0, gyroMode = 0;
  int even = 0;        // "stitcheven"
  int gamma = 0;
  int modelOut = 0;    // "modelout"
};

// Reads the settings (and stores a "stitchwb" above 10 back as 10). A
// stitch request of kind 3 always asks for a JPEG quality.
StitchDerivedSettings DeriveStitchSettings(SettingsBlock& settings, bool exposureSeries);

// The exposure selection of a "stitchhdr" value: 0 merges all (10), 1 gives
// -5, any other n gives n - 5.
int HdrSelOf(int stitchHdr);

// The white-balance gains of a colour temperature in kelvin, between the
// rows of the lens table (extrapolated above 6144 K).
void WhiteBalanceGains(int stitchWb, double* blue, double* green, double* red);

enum class StitchTaskForm {
  kStandard,   // standard edition, the settings' quality and colour
  kProColour,  // Pro edition, colour output
  kProRaw      // Pro edition, raw output: no gains, no tone settings
};

// A task of the form for a capture with every field the settings give; the
// caller sets the output type, postfix, exposure selection and template.
TagStitchTask StitchTaskOf(const StitchDerivedSettings& settings, StitchTaskForm form, const std::string& captureName);
