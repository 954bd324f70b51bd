// A picture drawn over a rectangle of view pixels: corners (left, top) and
// (right, bottom), and the texture columns u0 to u1 it shows (all rows).
#pragma once

struct PixelQuad {
  int left = 0, top = 0, right = 0, bottom = 0;
  float u0 = 0.0f, u1 = 1.0f;
};

// The quad's four vertices (x, y, u, v) in normalised device coordinates of
// a view of width x height pixels, in triangle-strip order: left top, left
// bottom, right top, right bottom.
inline void PixelQuadVertices(const PixelQuad& quad, int width, int height, float out[16]) {
  const float x0 = 2.0f * quad.left / width - 1.0f, x1 = 2.0f * quad.right / width - 1.0f;
  const float y0 = -(2.0f * quad.top / height - 1.0f), y1 = -(2.0f * quad.bottom / height - 1.0f);
  const float v[16] = {x0, y0, quad.u0, 0.0f, x0, y1, quad.u0, 1.0f,
                       x1, y0, quad.u1, 0.0f, x1, y1, quad.u1, 1.0f};
  for (int i = 0; i < 16; ++i) out[i] = v[i];
}
