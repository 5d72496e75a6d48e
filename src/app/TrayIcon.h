// TTrayIcon keeps one icon with a tip in the notification area for as long as
// it is wanted there, and turns the shell's mouse notifications for it into
// events. It knows nothing of the program that uses it.
#pragma once

#include <functional>
#include <string>

#include "platform/Controls.h"
#include "platform/Exceptions.h"
#include "platform/Graphics.h"
#include "platform/Menus.h"
#include "platform/Shell.h"

class ETrayIconException : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "ETrayIconException"; }
};

using TTrayMouseMoveEvent = std::function<void()>;
using TTrayMouseEvent = std::function<void(TMouseButton Button)>;

// The message the shell sends to the hidden window: WM_APP + 100.
constexpr uint32_t WM_TRAYNOTIFYICON = platform::WM_APP + 100;

class TTrayIcon;

// The hidden window that receives the shell's notifications. Owned by its
// TTrayIcon, which it refers to in TrayIcon.
class TTrayWinControl : public TWinControl {
 public:
  TTrayWinControl() : TWinControl(nullptr) {}
  void WndProc(TMessage& Message) override;
  TTrayIcon* TrayIcon = nullptr;

 private:
  void WMTrayNotifyIcon(TMessage& Message);
};

class TTrayIcon : public TComponent {
 public:
  explicit TTrayIcon(TComponent* AOwner);
  // Takes the icon out of the notification area if the shell holds it. A
  // refusal is shown in the error display; the picture and the window are
  // destroyed all the same.
  ~TTrayIcon() override;

  // The component's own picture. A change made through it reaches the shell
  // only with the next update.
  TIcon* Icon() const { return FIcon; }
  void SetIcon(const TIcon* Value);
  const std::string& Tip() const { return FTip; }
  void SetTip(const std::string& Value);
  bool Visible() const { return FVisible; }
  void SetVisible(bool Value);
  // The menu and the mouse events are kept for the shape of the component:
  // the program assigns none of them, only OnDblClick. The menu is not
  // owned: it must outlive its assignment.
  TPopupMenu* PopupMenu = nullptr;
  TTrayMouseMoveEvent OnMouseMove;
  TTrayMouseEvent OnMouseDown;
  TTrayMouseEvent OnMouseUp;
  TTrayMouseEvent OnDblClick;

  // True exactly while the shell holds the icon.
  bool Added() const { return FAdded; }
  platform::HWND WindowHandle() const { return FWindowHandle; }

 private:
  friend class TTrayWinControl;
  void UpdateIcon();
  void RemoveIcon();
  bool ShellNotify(uint32_t Message);
  void DispatchMouseMessage(uint32_t MouseMessage);

  platform::HWND FWindowHandle;
  TIcon* FIcon;
  std::string FTip;
  bool FVisible;
  bool FAdded;
  TTrayWinControl* FTrayWindow;
};
