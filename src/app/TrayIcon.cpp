/*
 * Keeps the shell's copy of the icon in step with the component: each setter changes the picture,
 * tip or visibility and calls UpdateIcon, which adds, modifies or removes the icon through
 * ShellNotify and records in FAdded whether the shell holds it. The hidden TTrayWinControl
 * receives the shell's callback message and passes the mouse message in it to
 * DispatchMouseMessage, which raises the matching event.
 */
#include "app/TrayIcon.h"

#include <cstring>

#include "platform/Forms.h"

using namespace platform;

void TTrayWinControl::WndProc(TMessage& Message) {
  // Only the tray callback is taken here; every other message keeps the control's default
  // handling.
  if (Message.Msg == WM_TRAYNOTIFYICON) WMTrayNotifyIcon(Message);
  else TWinControl::WndProc(Message);
}

void TTrayWinControl::WMTrayNotifyIcon(TMessage& Message) {
  // The shell puts the mouse message in LParam; the back pointer is checked because it starts as
  // nullptr.
  if (TrayIcon != nullptr) TrayIcon->DispatchMouseMessage(static_cast<uint32_t>(Message.LParam));
  Message.Result = 0;
}

TTrayIcon::TTrayIcon(TComponent* AOwner) : TComponent(AOwner) {
  FTrayWindow = new TTrayWinControl();
  FTrayWindow->TrayIcon = this;
  FWindowHandle = FTrayWindow->Handle();
  FIcon = new TIcon();
  FTip.clear();
  FVisible = true;
  FAdded = false;
  // No shell call: there is no picture yet.
}

TTrayIcon::~TTrayIcon() {
  try {
    RemoveIcon();
  } catch (...) {
    Application->HandleException(std::current_exception());
  }
  delete FIcon;
  delete FTrayWindow;  // no callback can arrive after this
}

void TTrayIcon::SetIcon(const TIcon* Value) {
  FIcon->Assign(Value);
  UpdateIcon();
}

void TTrayIcon::SetTip(const std::string& Value) {
  FTip = Value;
  UpdateIcon();
}

void TTrayIcon::SetVisible(bool Value) {
  if (Value == FVisible) return;
  FVisible = Value;
  UpdateIcon();
}

void TTrayIcon::UpdateIcon() {
  if (Designing()) return;
  if (FIcon->Empty() || !FVisible) {
    RemoveIcon();
    return;
  }
  if (FAdded) {
    if (!ShellNotify(NIM_MODIFY)) throw ETrayIconException("Modify tray icon failure");
  } else {
    // FAdded turns true only after the shell accepted the add, so a failed add is tried again as
    // an add at the next update.
    if (!ShellNotify(NIM_ADD)) throw ETrayIconException("Add tray icon failure");
    FAdded = true;
  }
}

void TTrayIcon::RemoveIcon() {
  // A refused delete throws before FAdded is cleared, so the icon still counts as held; when
  // nothing was added no shell call is made.
  if (FAdded && !ShellNotify(NIM_DELETE)) throw ETrayIconException("Delete tray icon failure");
  FAdded = false;
}

bool TTrayIcon::ShellNotify(uint32_t Message) {
  NOTIFYICONDATA Data{};
  Data.cbSize = kNotifyIconDataV1Size;
  Data.hWnd = FWindowHandle;
  // There is one icon per hidden window, so the id is always 0.
  Data.uID = 0;
  Data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  Data.uCallbackMessage = WM_TRAYNOTIFYICON;
  Data.hIcon = FIcon->Empty() ? 0 : FIcon->Handle();
  // A longer tip is cut to the 63 characters the field holds.
  const size_t Length = FTip.size() < sizeof Data.szTip - 1 ? FTip.size() : sizeof Data.szTip - 1;
  std::memcpy(Data.szTip, FTip.data(), Length);
  Data.szTip[Length] = '\0';
  return Shell_NotifyIconA(Message, &Data) != 0;
}

void TTrayIcon::DispatchMouseMessage(uint32_t MouseMessage) {
  switch (MouseMessage) {
    case WM_MOUSEMOVE:
      if (OnMouseMove) OnMouseMove();
      break;
    case WM_LBUTTONDOWN:
      if (OnMouseDown) OnMouseDown(mbLeft);
      break;
    case WM_LBUTTONUP:
      if (OnMouseUp) OnMouseUp(mbLeft);
      break;
    case WM_LBUTTONDBLCLK:
      if (OnDblClick) OnDblClick(mbLeft);
      break;
    case WM_RBUTTONDOWN:
      if (OnMouseDown) OnMouseDown(mbRight);
      if (PopupMenu != nullptr) PopupMenu->Popup(0, 0);
      break;
    case WM_RBUTTONUP:
      if (OnMouseUp) OnMouseUp(mbRight);
      break;
    case WM_RBUTTONDBLCLK:
      if (OnDblClick) OnDblClick(mbRight);
      break;
    default:
      break;
  }
}
