/*
 * Turns two shader texts into a linked program through the functions of the current GL context.
 * LoadShaders compiles the vertex text, then the fragment text, and links the two; a step that
 * fails deletes what the earlier ones made. The info log is read before a failed object is
 * deleted, so the driver's words still reach the warning.
 */
#include "apps/quillane/GlShaders.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QtGlobal>

#include <vector>

namespace {

// The info log of a shader or program, when it has one.
template <typename GetLength, typename GetLog>
void ReportLog(const char* what, GLuint object, GetLength getLength, GetLog getLog) {
  GLint length = 0;
  getLength(object, GL_INFO_LOG_LENGTH, &length);
  // The length counts the closing zero, so 1 means an empty log and nothing is reported.
  if (length <= 1) return;
  std::vector<char> log(static_cast<size_t>(length) + 1, '\0');
  getLog(object, length, nullptr, log.data());
  qWarning("%s log: %s", what, log.data());
}

GLuint CompileShader(QOpenGLFunctions& gl, GLenum type, const char* text) {
  const GLuint shader = gl.glCreateShader(type);
  if (shader == 0) return 0;
  gl.glShaderSource(shader, 1, &text, nullptr);
  gl.glCompileShader(shader);
  GLint ok = GL_FALSE;
  gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  ReportLog(type == GL_VERTEX_SHADER ? "vertex shader" : "fragment shader", shader,
            [&](GLuint s, GLenum p, GLint* v) { gl.glGetShaderiv(s, p, v); },
            [&](GLuint s, GLsizei n, GLsizei* l, char* t) { gl.glGetShaderInfoLog(s, n, l, t); });
  if (ok != GL_TRUE) {
    gl.glDeleteShader(shader);
    return 0;
  }
  return shader;
}

}  // namespace

GLuint LoadShaders(const char* vertexShader, const char* fragmentShader) {
  QOpenGLContext* context = QOpenGLContext::currentContext();
  if (!context || !vertexShader || !fragmentShader) return 0;
  QOpenGLFunctions& gl = *context->functions();
  const GLuint vertex = CompileShader(gl, GL_VERTEX_SHADER, vertexShader);
  if (vertex == 0) return 0;
  const GLuint fragment = CompileShader(gl, GL_FRAGMENT_SHADER, fragmentShader);
  if (fragment == 0) {
    gl.glDeleteShader(vertex);
    return 0;
  }
  GLuint program = gl.glCreateProgram();
  if (program != 0) {
    gl.glAttachShader(program, vertex);
    gl.glAttachShader(program, fragment);
    gl.glLinkProgram(program);
    GLint ok = GL_FALSE;
    gl.glGetProgramiv(program, GL_LINK_STATUS, &ok);
    ReportLog("shader program", program, [&](GLuint p, GLenum n, GLint* v) { gl.glGetProgramiv(p, n, v); },
              [&](GLuint p, GLsizei n, GLsizei* l, char* t) { gl.glGetProgramInfoLog(p, n, l, t); });
    // A shader deleted while attached is only marked for deletion; detaching first lets the
    // deletes below take effect.
    gl.glDetachShader(program, vertex);
    gl.glDetachShader(program, fragment);
    if (ok != GL_TRUE) {
      gl.glDeleteProgram(program);
      program = 0;
    }
  }
  // Reached after success and failure alike, also when no program could be created; a linked
  // program keeps its own executable and no longer needs the shaders.
  gl.glDeleteShader(vertex);
  gl.glDeleteShader(fragment);
  return program;
}
