// The detector's per-pixel loops, one row or run at a time: each in a vector
// form (SSE2 four or sixteen lanes a step, AVX2 for the blur where the
// processor has it) that gives exactly the values of its plain form, the same
// floating-point operations in the same order on every lane.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zentrava {

// out[i] = taps[0] c[i] + the sum over t = 1 .. r of taps[t] (c[i - t stride]
// + c[i + t stride]), the terms added in that order, for n samples of a run
// whose kernel lies inside the plane.
void BlurRun(const float* c, ptrdiff_t stride, float* out, int n, const float* taps, int r);
void BlurRunPlain(const float* c, ptrdiff_t stride, float* out, int n, const float* taps, int r);
// BlurRun of two neighbouring runs, out0 from c and out1 from c + stride,
// which share all but one of their rows: the radius-3 kernel loads each row
// once for both.
void BlurRunPair(const float* c, ptrdiff_t stride, float* out0, float* out1, int n, const float* taps, int r);
#if defined(__SSE2__)
// Four lanes a step, what BlurRun does on a processor without AVX2.
void BlurRunSse2(const float* c, ptrdiff_t stride, float* out, int n, const float* taps, int r);
#endif

// The structure tensor of row `row` (w >= 2 pixels) from its gradients:
// central differences, one-sided and doubled at the first and last column;
// vertically down[x] - up[x] times yScale (2 on the first and last row, where
// one of them is the row itself). sxx = gx², syy = gy², sxy = gx gy.
void TensorRow(const uint8_t* up, const uint8_t* row, const uint8_t* down, int yScale, int w, float* sxx, float* syy,
               float* sxy);
void TensorRowPlain(const uint8_t* up, const uint8_t* row, const uint8_t* down, int yScale, int w, float* sxx,
                    float* syy, float* sxy);

// The corner response of w pixels in place of sxx: f = sqrt((a - b)² + c²),
// R = ½ (a + b - f) - 0.4 × ½ (a + b + f), 0 unless positive; each R added in
// turn, ascending x, to cellSums[x >> cellShift].
void ResponseRow(float* sxx, const float* syy, const float* sxy, int w, float* cellSums, int cellShift);
void ResponseRowPlain(float* sxx, const float* syy, const float* sxy, int w, float* cellSums, int cellShift);

// Appends to columns the x in [x0, x1) where R[x] > threshold, ascending; the
// number appended. columns holds at least x1 - x0 entries.
int ColumnsAbove(const float* R, int x0, int x1, double threshold, int* columns);
int ColumnsAbovePlain(const float* R, int x0, int x1, double threshold, int* columns);

}  // namespace zentrava
