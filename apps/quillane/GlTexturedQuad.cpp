/*
 * Uploads images as textures and draws quads with them. The texture that MakeRgbaTexture returns
 * is left bound and is the caller's to delete. DrawPixelQuad samples whatever texture is bound,
 * with PixelQuadVertices supplying the corners for the given view size.
 */
#include "apps/quillane/GlTexturedQuad.h"

#include <QImage>
#include <QOpenGLFunctions>

GLuint MakeRgbaTexture(QOpenGLFunctions& gl, const QImage* image) {
  if (!image || image->isNull()) return 0;
  const QImage rgba = image->depth() == 32 ? *image : image->convertToFormat(QImage::Format_RGBA8888);
  GLuint texture = 0;
  gl.glGenTextures(1, &texture);
  gl.glBindTexture(GL_TEXTURE_2D, texture);
  gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  gl.glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, rgba.width(), rgba.height(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                  rgba.constBits());
  // Only level 0 is uploaded: the default minifying filter expects mipmaps and would leave the
  // texture incomplete.
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return texture;
}

void DrawPixelQuad(QOpenGLFunctions& gl, GLint positionAttr, GLint texCoordAttr, const PixelQuad& quad,
                   int viewWidth, int viewHeight) {
  if (positionAttr < 0 || texCoordAttr < 0 || viewWidth <= 0 || viewHeight <= 0) return;
  float vertices[16];
  PixelQuadVertices(quad, viewWidth, viewHeight, vertices);
  gl.glBindBuffer(GL_ARRAY_BUFFER, 0);  // the vertices come from client memory
  // Each of the four vertices is four floats, position then texture coordinate: 16 bytes apart,
  // the second pair starting two floats in.
  gl.glVertexAttribPointer(static_cast<GLuint>(positionAttr), 2, GL_FLOAT, GL_FALSE, 16, vertices);
  gl.glVertexAttribPointer(static_cast<GLuint>(texCoordAttr), 2, GL_FLOAT, GL_FALSE, 16, vertices + 2);
  gl.glEnableVertexAttribArray(static_cast<GLuint>(positionAttr));
  gl.glEnableVertexAttribArray(static_cast<GLuint>(texCoordAttr));
  gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}
