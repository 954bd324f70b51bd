// The full-size picture of the Pro edition: P_w x P_h pixels of three u16
// samples (red, green, blue), rows of exactly 3 x P_w samples. The renderer
// fills the first W columns; the columns from W on are the extend mode's
// wrap-around band and pole squares, zero until ExtendPanorama16 fills them.
// The renderer owns the samples and the tables this record points to.
#pragma once

#include <cstdint>

struct FullSizePanorama {
  uint16_t* samples = nullptr;
  int width = 0;       // P_w
  int height = 0;      // P_h
  int baseWidth = 0;   // W, the rendered width
  double pixelScale = 0;  // radians per pixel

  // The logo: 3 bytes a pixel (blue, green, red), bottom row first, rows of
  // 3 x width bytes rounded up to a multiple of 4. Null when the job has none.
  const unsigned char* logo = nullptr;
  int logoWidth = 0, logoHeight = 0;
  // The renderer's column sine and cosine tables (W entries each).
  const double* columnSine = nullptr;
  const double* columnCosine = nullptr;
};

// Paints the logo disc over the nadir cap of colatitude logoAngle / 2
// (radians): every pixel of the cap rows is replaced. Nothing happens for an
// angle of 1e-9 or less or without logo pixels.
void PaintLogo16(FullSizePanorama& pano, double logoAngle);

// Fills the extra columns: the wrap-around band of floor(W/8) columns when
// P_w allows it, then the north and south pole squares when P_w is
// W + 3 x floor(W/8). Rows at or past P_h are never written.
void ExtendPanorama16(FullSizePanorama& pano);
