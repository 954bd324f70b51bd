// A lens's compact linear rendering of the scene, as the simulated board
// keeps it ("lenses/lensNN.pic" in the board folder): the light that reaches
// the sensor, before exposure and coding.
//
// Layout (little-endian): magic "TLP1"; int32 width, height; double
// brightness (linear level of light 1.0 at the reference exposure); double
// reference exposure (shutter lines x line length x gain); then width x
// height x 3 uint16 samples (red, green, blue; rows from the top of the
// picture as the lens sees it, not mirrored), each the square root code of
// the light: light = 16 x (v / 65535)^2.
//
// A sub-image exposed with shutter lines L, line length T and gain G shows
// the byte sRGB(light x brightness x L T G / reference) x 255, rounded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace soc {

struct LensPicture {
  int width = 0, height = 0;
  double brightness = 0;
  double referenceExposure = 0;
  std::vector<uint16_t> samples;  // width x height x 3
};

constexpr double kLensPictureLightRange = 16.0;

bool ReadLensPicture(const std::string& path, LensPicture* picture, std::string* error);
bool WriteLensPicture(const std::string& path, const LensPicture& picture, std::string* error);
std::string LensPicturePath(const std::string& boardRoot, int lens);

// The 65,536-entry table from sample code to sRGB byte at a linear scale.
std::vector<uint8_t> LensPictureToneTable(double scale);

}  // namespace soc
