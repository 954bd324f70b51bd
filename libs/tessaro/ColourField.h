// A node's colour correction field: a smooth offset per colour channel over
// the sphere on 65 rows (polar r / 64 pi) by 128 columns (longitude
// c / 128 2pi - pi), filled from scattered weighted samples, cleaned of
// outliers, smoothed and hole-filled, then read back bilinearly.
#pragma once

#include <cstdint>
#include <vector>

namespace tessaro {

class ColourField {
public:
  static constexpr int kRows = 65;
  static constexpr int kColumns = 128;
  static constexpr int kCells = kRows * kColumns;  // 8320

  // Both arrays allocated and zeroed.
  void Init();
  // Weighted sample (longitude, polar) of three channel values.
  void AddSample(double longitude, double polar, const float values[3], int weight);
  // Weighted means, outliers dropped, smoothing and hole filling; every
  // cell counts as filled afterwards.
  void Finish();
  // The bilinear offset at a direction, each channel rounded; zero while
  // the field is not allocated.
  void CorrectionAt(double longitude, double polar, int16_t out[3]) const;
  void Free();

  bool Allocated() const { return !weights_.empty(); }
  // Cell (row, column): channel values and weight.
  float Value(int row, int column, int channel) const { return values_[3 * (row * kColumns + column) + channel]; }
  float Weight(int row, int column) const { return weights_[row * kColumns + column]; }

private:
  // Smooths channel values in `values` (3 per cell) in place, only cells
  // with weight receiving a result.
  void Smooth(std::vector<float>& values, double sigmaFactor, double holeWeight) const;
  void FillHoles();

  std::vector<float> values_;   // 3 per cell
  std::vector<float> weights_;  // 1 per cell
};

}  // namespace tessaro
