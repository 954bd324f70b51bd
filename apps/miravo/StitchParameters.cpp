/*
 * Turns the settings into stitch tasks in two steps: the block is read into a plain struct, then
 * that struct is copied into a task for one capture. One struct can therefore serve several
 * captures with the same values, even if a setting changes meanwhile.
 */
#include "apps/miravo/StitchParameters.h"

#include <algorithm>

namespace {

constexpr double kPi = 3.1415926;

// Rows run from high to low kelvin; the interpolation relies on neighbouring rows.
struct GainRow {
  double kelvin, blue, green, red;
};
constexpr GainRow kGainRows[] = {
    {6144, 1.247138552, 1.03889, 1.25926},
    {3809, 1.576232867, 1.03889, 0.98023},
    {2894, 1.9825841112, 1.03889, 0.76276},
};

}  // namespace

int HdrSelOf(int stitchHdr) {
  if (stitchHdr == 0) return 10;
  if (stitchHdr == 1) return -5;
  return stitchHdr - 5;
}

void WhiteBalanceGains(int n, double* blue, double* green, double* red) {
  // 2 gives 7000 K, 8 gives 4000 K and 10 gives 3000 K.
  const double kelvin = 8000.0 - 500.0 * n;
  // The switch falls between 4000 K (n = 8) and 3500 K (n = 9), on either side of the 3809 K row.
  const GainRow& k0 = n <= 8 ? kGainRows[0] : kGainRows[1];
  const GainRow& k1 = n <= 8 ? kGainRows[1] : kGainRows[2];
  // Weight of the hotter row: about 0.08 at 4000 K, and about 1.37 at 7000 K, where it
  // extrapolates.
  const double t = (k1.kelvin - kelvin) / (k1.kelvin - k0.kelvin);
  *blue = t * k0.blue + (1 - t) * k1.blue;
  *green = t * k0.green + (1 - t) * k1.green;
  *red = t * k0.red + (1 - t) * k1.red;
}

StitchDerivedSettings DeriveStitchSettings(SettingsBlock& settings, bool exposureSeries) {
  StitchDerivedSettings d;
  const int out = settings.Get("stitchout");
  const int quality = settings.Get("stitchquality");
  // Any quality other than 0, 1 or 2 gives 95.
  if (out == 1 || out == 4 || exposureSeries) d.quality = quality == 0 ? 80 : quality == 1 ? 85 : quality == 2 ? 90 : 95;
  d.jpegType = quality == 3 ? 1 : 0;
  int wb = settings.Get("stitchwb");
  if (wb >= 2) {
    if (wb > 10) {
      wb = 10;
      // Stored back so that later readers see the cut value; 10 means 3000 K, still above the
      // table's last row.
      settings.Set(SettingsBlock::Index("stitchwb"), wb);
    }
    WhiteBalanceGains(wb, &d.gainB, &d.gainG, &d.gainR);
  }
  d.wbMode = wb;
  const int logo = settings.Get("stitchlogo");
  // In degrees 8 plus 2 per step: logo 1 gives 10 degrees, about 0.175 radians.
  if (logo != 0) d.logoAngle = (2.0 * logo + 8) / 180 * kPi;
  d.luminance = settings.Get("luminance") * 0.1 + 1;
  d.contrast = settings.Get("contrast") * 0.1 + 1;
  d.hdrSel = HdrSelOf(settings.Get("stitchhdr"));
  // Two settings share one number: tripod 1 and mode 2 give 12, so the mode must stay within 0..9
  // to remain separable.
  d.stitchMode = settings.Get("stitchtripod") * 10 + settings.Get("stitchmode");
  d.gyroMode = settings.Get("stitchgyro");
  d.even = settings.Get("stitcheven");
  d.gamma = settings.Get("gamma");
  d.modelOut = settings.Get("modelout");
  return d;
}

TagStitchTask StitchTaskOf(const StitchDerivedSettings& d, StitchTaskForm form, const std::string& captureName) {
  TagStitchTask t;
  t.ori_id = captureName;
  t.hdr_sel = d.hdrSel;
  t.stitch_mode = d.stitchMode;
  t.gyro_mode = d.gyroMode;
  t.logo_angle = d.logoAngle;
  t.extend_mode = 0;
  t.only_preview = false;
  if (form == StitchTaskForm::kStandard) {
    t.pno_quality = t.jpg_quality = d.quality;
    t.mode_pro = 0;
  } else {
    // PanoStitcher passes jpg_quality to the Pro call and pno_quality to the standard one, so the
    // Pro call gets the -1 unless the caller changes it.
    t.pno_quality = 100;
    t.jpg_quality = -1;
    t.mode_pro = 1;
  }
  if (form == StitchTaskForm::kProRaw) {
    t.wb_conf_b = t.wb_conf_g = t.wb_conf_r = 1.0;
    t.luminance = t.contrast = 1.0;
    // The lowest bit marks colour output: with even 1, raw gets 2 and the other forms 3.
    t.color_mode = d.even * 2;
    t.wb_mode = 1;
    t.gamma_mode = 0;
    t.output_jpg_type = d.jpegType;
  } else {
    t.wb_conf_b = d.gainB;
    t.wb_conf_g = d.gainG;
    t.wb_conf_r = d.gainR;
    t.luminance = d.luminance;
    t.contrast = d.contrast;
    t.color_mode = d.even * 2 + 1;
    t.wb_mode = d.wbMode;
    t.gamma_mode = d.gamma;
    t.output_jpg_type = form == StitchTaskForm::kStandard ? d.jpegType : 0;
  }
  return t;
}
