// Stand-ins for a system tray, for the desktop tests.
//
//   desktop_fake_tray owned   exit status 0 when some client owns the tray
//                             selection of the default screen, 1 otherwise
//   desktop_fake_tray hung    a hung panel: takes the tray selection and
//                             announces itself as the tray manager, then
//                             ignores every dock request; runs until killed
//   desktop_fake_tray alpha   a tray that asks for icons with an alpha
//                             channel (_NET_SYSTEM_TRAY_VISUAL names a 32-bit
//                             visual) and takes each one into a 24 x 24
//                             socket of that visual; runs until killed
//   desktop_fake_tray pixels <window>
//                             counts the window's pixels: "transparent=N
//                             black=N white=N other=N" (transparent only in
//                             a window with an alpha channel)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

Atom TraySelection(Display* D) {
  const std::string Name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(D));
  return XInternAtom(D, Name.c_str(), False);
}

int Owned(Display* D) { return XGetSelectionOwner(D, TraySelection(D)) != None ? 0 : 1; }

// Takes the tray selection for a new window and announces it; the manager
// window, or None.
Window BecomeManager(Display* D, const XVisualInfo* Alpha) {
  const Window Root = DefaultRootWindow(D);
  const Window Manager = XCreateSimpleWindow(D, Root, -10, -10, 1, 1, 0, 0, 0);
  if (Alpha != nullptr) {
    const unsigned long Visual = Alpha->visualid;
    XChangeProperty(D, Manager, XInternAtom(D, "_NET_SYSTEM_TRAY_VISUAL", False), XA_VISUALID, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&Visual), 1);
  }
  const Atom Selection = TraySelection(D);
  XSetSelectionOwner(D, Selection, Manager, CurrentTime);
  if (XGetSelectionOwner(D, Selection) != Manager) {
    std::fprintf(stderr, "desktop_fake_tray: cannot take the tray selection\n");
    return None;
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
  return Manager;
}

int Hung(Display* D) {
  if (BecomeManager(D, nullptr) == None) return 1;
  for (;;) {
    XEvent Ignored;
    XNextEvent(D, &Ignored);  // dock requests arrive here and go nowhere
  }
}

int Alpha(Display* D) {
  XVisualInfo Visual{};
  if (XMatchVisualInfo(D, DefaultScreen(D), 32, TrueColor, &Visual) == 0) {
    std::fprintf(stderr, "desktop_fake_tray: the display has no 32-bit visual\n");
    return 1;
  }
  if (BecomeManager(D, &Visual) == None) return 1;
  const Window Root = DefaultRootWindow(D);
  const Atom Opcode = XInternAtom(D, "_NET_SYSTEM_TRAY_OPCODE", False);
  XSetWindowAttributes Attributes{};
  Attributes.colormap = XCreateColormap(D, Root, Visual.visual, AllocNone);
  Attributes.border_pixel = 0;
  Attributes.background_pixel = 0xFF203A5C;
  int Placed = 0;
  for (;;) {
    XEvent Event;
    XNextEvent(D, &Event);
    if (Event.type != ClientMessage || Event.xclient.message_type != Opcode || Event.xclient.data.l[1] != 0) continue;
    const auto Icon = static_cast<Window>(Event.xclient.data.l[2]);
    const Window Socket = XCreateWindow(D, Root, 100 + 30 * Placed++, 100, 24, 24, 0, 32, InputOutput, Visual.visual,
                                        CWColormap | CWBorderPixel | CWBackPixel, &Attributes);
    XMapWindow(D, Socket);
    XReparentWindow(D, Icon, Socket, 0, 0);
    XResizeWindow(D, Icon, 24, 24);
    XMapWindow(D, Icon);
    XSync(D, False);
  }
}

int Pixels(Display* D, const char* Id) {
  const Window Target = std::strtoul(Id, nullptr, 0);
  XWindowAttributes Attributes{};
  if (XGetWindowAttributes(D, Target, &Attributes) == 0) return 1;
  XImage* Image = XGetImage(D, Target, 0, 0, static_cast<unsigned>(Attributes.width),
                            static_cast<unsigned>(Attributes.height), AllPlanes, ZPixmap);
  if (Image == nullptr) return 1;
  const bool HasAlpha = Attributes.depth == 32;
  long Transparent = 0, Black = 0, White = 0, Other = 0;
  for (int Y = 0; Y < Image->height; ++Y) {
    for (int X = 0; X < Image->width; ++X) {
      const unsigned long Pixel = XGetPixel(Image, X, Y);
      const unsigned long Alpha = HasAlpha ? Pixel >> 24 : 0xFF;
      const unsigned long Colour = Pixel & 0xFFFFFF;
      if (Alpha == 0 && Colour == 0) ++Transparent;
      else if (Alpha == 0xFF && Colour == 0) ++Black;
      else if (Alpha == 0xFF && Colour == 0xFFFFFF) ++White;
      else ++Other;
    }
  }
  XDestroyImage(Image);
  std::printf("transparent=%ld black=%ld white=%ld other=%ld\n", Transparent, Black, White, Other);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (std::strcmp(argv[1], "pixels") == 0) != (argc == 3) || argc > 3) {
    std::fprintf(stderr, "usage: %s owned|hung|alpha|pixels <window>\n", argv[0]);
    return 2;
  }
  Display* D = XOpenDisplay(nullptr);
  if (D == nullptr) {
    std::fprintf(stderr, "%s: cannot open the display\n", argv[0]);
    return 2;
  }
  int Result = 2;
  if (std::strcmp(argv[1], "owned") == 0) Result = Owned(D);
  else if (std::strcmp(argv[1], "hung") == 0) Result = Hung(D);
  else if (std::strcmp(argv[1], "alpha") == 0) Result = Alpha(D);
  else if (std::strcmp(argv[1], "pixels") == 0) Result = Pixels(D, argv[2]);
  else std::fprintf(stderr, "%s: unknown mode %s\n", argv[0], argv[1]);
  XCloseDisplay(D);
  return Result;
}
