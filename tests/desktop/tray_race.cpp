// Preloaded into the program to open the window in which a tray can appear
// while the program chooses its notification area: the first time any code
// in the process (ours through Xlib, Qt's through xcb) asks for the owner of
// the tray selection and hears "none", this library stops the process until
// the test has started a tray and says so. Whatever the program asks next
// sees the tray.
//
// Handshake, through two named pipes in the directory $VX_TRAY_RACE_DIR:
// the library writes a line to "asked", then waits for a line on "go".
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::once_flag Once;

void HoldForTray() {
  std::call_once(Once, [] {
    const char* Dir = std::getenv("VX_TRAY_RACE_DIR");
    if (Dir == nullptr) return;
    const std::string Asked = std::string(Dir) + "/asked";
    const std::string Go = std::string(Dir) + "/go";
    const int Out = open(Asked.c_str(), O_WRONLY);
    if (Out < 0) return;
    const char Line[] = "asked\n";
    (void)!write(Out, Line, sizeof Line - 1);
    close(Out);
    const int In = open(Go.c_str(), O_RDONLY);
    if (In < 0) return;
    char Byte;
    while (read(In, &Byte, 1) == 1 && Byte != '\n') {
    }
    close(In);
  });
}

bool IsTraySelection(const char* Name) { return Name != nullptr && std::strncmp(Name, "_NET_SYSTEM_TRAY_S", 18) == 0; }

template <typename T>
T Next(const char* Name) {
  return reinterpret_cast<T>(dlsym(RTLD_NEXT, Name));
}

// The selection each outstanding xcb request asked about, by sequence number.
constexpr unsigned kSlots = 64;
xcb_atom_t Asked[kSlots];
std::mutex AskedLock;

void Remember(xcb_get_selection_owner_cookie_t Cookie, xcb_atom_t Selection) {
  std::lock_guard Lock(AskedLock);
  Asked[Cookie.sequence % kSlots] = Selection;
}

bool AskedForTray(xcb_connection_t* C, xcb_get_selection_owner_cookie_t Cookie) {
  xcb_atom_t Selection;
  {
    std::lock_guard Lock(AskedLock);
    Selection = Asked[Cookie.sequence % kSlots];
  }
  if (Selection == XCB_NONE) return false;
  xcb_get_atom_name_reply_t* Name = xcb_get_atom_name_reply(C, xcb_get_atom_name(C, Selection), nullptr);
  if (Name == nullptr) return false;
  const std::string Text(xcb_get_atom_name_name(Name), static_cast<size_t>(xcb_get_atom_name_name_length(Name)));
  std::free(Name);
  return IsTraySelection(Text.c_str());
}

}  // namespace

extern "C" {

Window XGetSelectionOwner(Display* D, Atom Selection) {
  static auto* const Real = Next<Window (*)(Display*, Atom)>("XGetSelectionOwner");
  const Window Owner = Real(D, Selection);
  if (Owner == None) {
    char* Name = XGetAtomName(D, Selection);
    const bool Tray = IsTraySelection(Name);
    XFree(Name);
    if (Tray) HoldForTray();
  }
  return Owner;
}

xcb_get_selection_owner_cookie_t xcb_get_selection_owner(xcb_connection_t* C, xcb_atom_t Selection) {
  static auto* const Real =
      Next<xcb_get_selection_owner_cookie_t (*)(xcb_connection_t*, xcb_atom_t)>("xcb_get_selection_owner");
  const xcb_get_selection_owner_cookie_t Cookie = Real(C, Selection);
  Remember(Cookie, Selection);
  return Cookie;
}

xcb_get_selection_owner_cookie_t xcb_get_selection_owner_unchecked(xcb_connection_t* C, xcb_atom_t Selection) {
  static auto* const Real =
      Next<xcb_get_selection_owner_cookie_t (*)(xcb_connection_t*, xcb_atom_t)>("xcb_get_selection_owner_unchecked");
  const xcb_get_selection_owner_cookie_t Cookie = Real(C, Selection);
  Remember(Cookie, Selection);
  return Cookie;
}

xcb_get_selection_owner_reply_t* xcb_get_selection_owner_reply(xcb_connection_t* C,
                                                                xcb_get_selection_owner_cookie_t Cookie,
                                                                xcb_generic_error_t** Error) {
  static auto* const Real =
      Next<xcb_get_selection_owner_reply_t* (*)(xcb_connection_t*, xcb_get_selection_owner_cookie_t,
                                                xcb_generic_error_t**)>("xcb_get_selection_owner_reply");
  xcb_get_selection_owner_reply_t* Reply = Real(C, Cookie, Error);
  if (Reply != nullptr && Reply->owner == XCB_NONE && AskedForTray(C, Cookie)) HoldForTray();
  return Reply;
}

}  // extern "C"
