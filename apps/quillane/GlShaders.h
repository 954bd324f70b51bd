// Shader programs of the editor's GL views.
#pragma once

#include <qopengl.h>

// Builds a program from a vertex and a fragment shader text (zero-terminated)
// in the current GL context. A shader or program counts as failed by its
// compile or link status alone; a non-empty info log is only reported as a
// warning, since drivers log remarks for good shaders too. On failure the
// shaders and the program are deleted and 0 is returned (also without a
// current context).
GLuint LoadShaders(const char* vertexShader, const char* fragmentShader);
