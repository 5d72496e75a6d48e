// Stand-ins for a system tray, for the desktop tests.
//
//   desktop_fake_tray owned   exit status 0 when some client owns the tray
//                             selection of the default screen, 1 otherwise
//   desktop_fake_tray hung    a hung panel: takes the tray selection and
//                             announces itself as the tray manager, then
//                             ignores every dock request; runs until killed
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

Atom TraySelection(Display* D) {
  const std::string Name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(D));
  return XInternAtom(D, Name.c_str(), False);
}

int Owned(Display* D) { return XGetSelectionOwner(D, TraySelection(D)) != None ? 0 : 1; }

int Hung(Display* D) {
  const Window Root = DefaultRootWindow(D);
  const Window Manager = XCreateSimpleWindow(D, Root, -10, -10, 1, 1, 0, 0, 0);
  const Atom Selection = TraySelection(D);
  XSetSelectionOwner(D, Selection, Manager, CurrentTime);
  if (XGetSelectionOwner(D, Selection) != Manager) {
    std::fprintf(stderr, "desktop_fake_tray: cannot take the tray selection\n");
    return 1;
  }
  // The announcement every tray manager makes when it starts.
  XEvent Announce{};
  Announce.xclient.type = ClientMessage;
  Announce.xclient.window = Root;
  Announce.xclient.message_type = XInternAtom(D, "MANAGER", False);
  Announce.xclient.format = 32;
  Announce.xclient.data.l[0] = CurrentTime;
  Announce.xclient.data.l[1] = static_cast<long>(Selection);
  Announce.xclient.data.l[2] = static_cast<long>(Manager);
  XSendEvent(D, Root, False, StructureNotifyMask, &Announce);
  XSync(D, False);
  for (;;) {
    XEvent Ignored;
    XNextEvent(D, &Ignored);  // dock requests arrive here and go nowhere
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s owned|hung\n", argv[0]);
    return 2;
  }
  Display* D = XOpenDisplay(nullptr);
  if (D == nullptr) {
    std::fprintf(stderr, "%s: cannot open the display\n", argv[0]);
    return 2;
  }
  if (std::strcmp(argv[1], "owned") == 0) return Owned(D);
  if (std::strcmp(argv[1], "hung") == 0) return Hung(D);
  std::fprintf(stderr, "%s: unknown mode %s\n", argv[0], argv[1]);
  return 2;
}
