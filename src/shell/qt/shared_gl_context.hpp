// The web engine needs one OpenGL context that every other context shares.
#pragma once

#include <dlfcn.h>

class QOpenGLContext;

// QtGui exports its setter of that context without a public header (Qt 6.4 and 6.8 both do).
// Looked up at run time, so a Qt without it still starts, through the public switch instead.
using ShareContextSetter = void (*)(QOpenGLContext*);

inline ShareContextSetter share_context_setter() {
  return reinterpret_cast<ShareContextSetter>(
      ::dlsym(RTLD_DEFAULT, "_Z30qt_gl_set_global_share_contextP14QOpenGLContext"));
}
