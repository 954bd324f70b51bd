// The pictures the editor's GL views draw over the scene: RGBA textures made
// from images, and textured quads given in view pixels, drawn from client
// memory as one triangle strip each.
#pragma once

#include <qopengl.h>

#include "apps/quillane/PixelQuad.h"

class QImage;
class QOpenGLFunctions;

// A 2-D RGBA texture of the image, linear filters, edges clamped. The
// image's bytes are taken as R, G, B, A in memory order (a 32-bit image as
// it is; any other depth is converted first). No texture (0) for a missing
// or empty image.
GLuint MakeRgbaTexture(QOpenGLFunctions& gl, const QImage* image);

// Draws the bound texture over the quad with the program in use, whose
// attributes at positionAttr and texCoordAttr take two floats each. Nothing
// is drawn when either attribute location is negative.
void DrawPixelQuad(QOpenGLFunctions& gl, GLint positionAttr, GLint texCoordAttr, const PixelQuad& quad,
                   int viewWidth, int viewHeight);
