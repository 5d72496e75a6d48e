// Asks a window to close the way a window manager (or a tray host giving an
// icon back) does: a WM_DELETE_WINDOW client message.
//
//   desktop_wm_delete <window id>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <window id>\n", argv[0]);
    return 2;
  }
  Display* D = XOpenDisplay(nullptr);
  if (D == nullptr) {
    std::fprintf(stderr, "%s: cannot open the display\n", argv[0]);
    return 1;
  }
  const Window Target = std::strtoul(argv[1], nullptr, 0);
  XEvent Event{};
  Event.xclient.type = ClientMessage;
  Event.xclient.window = Target;
  Event.xclient.message_type = XInternAtom(D, "WM_PROTOCOLS", False);
  Event.xclient.format = 32;
  Event.xclient.data.l[0] = static_cast<long>(XInternAtom(D, "WM_DELETE_WINDOW", False));
  Event.xclient.data.l[1] = CurrentTime;
  const Status Sent = XSendEvent(D, Target, False, NoEventMask, &Event);
  XSync(D, False);
  XCloseDisplay(D);
  return Sent != 0 ? 0 : 1;
}
