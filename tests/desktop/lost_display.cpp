// Preloaded into the program to lose the display between the program's test
// of it and Qt's connection, as when the X server resets or ends in between:
// the first XOpenDisplay of the process (the program's test) connects, every
// later one (Qt's) fails.
#include <X11/Xlib.h>
#include <dlfcn.h>

#include <atomic>

namespace {
std::atomic<int> Calls{0};
}

extern "C" Display* XOpenDisplay(const char* Name) {
  using TReal = Display* (*)(const char*);
  // From Xlib itself: the program has not loaded it yet when this library is
  // preloaded, so it is not next in line.
  static const TReal Real = reinterpret_cast<TReal>(dlsym(dlopen("libX11.so.6", RTLD_LAZY), "XOpenDisplay"));
  if (Calls++ > 0) return nullptr;
  return Real(Name);
}
