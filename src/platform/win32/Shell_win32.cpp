// The notification area on Win32: the shell's Shell_NotifyIconW, given the
// program's record in its W form (the tip in UTF-16), with the window's and
// the picture's system handles in place of the platform's.
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/Shell.h"
#include "platform/System.h"
#include "platform/win32/Text.h"
#include "platform/win32/Window.h"

const uint32_t platform::kNotifyIconDataV1Size = NOTIFYICONDATAA_V1_SIZE;

namespace {

// A system icon for a picture of 32-bit ARGB pixels: a colour bitmap with its
// alpha channel, and a mask that marks the transparent pixels for a shell
// that ignores the alpha channel.
HICON MakeIcon(const TIconImage& Image) {
  const int W = Image.Width, H = Image.Height;
  if (W <= 0 || H <= 0 || Image.Pixels.size() != static_cast<size_t>(W) * static_cast<size_t>(H)) return nullptr;
  BITMAPV5HEADER Header{};
  Header.bV5Size = sizeof Header;
  Header.bV5Width = W;
  Header.bV5Height = -H;  // top row first
  Header.bV5Planes = 1;
  Header.bV5BitCount = 32;
  Header.bV5Compression = BI_BITFIELDS;
  Header.bV5RedMask = 0x00FF0000;
  Header.bV5GreenMask = 0x0000FF00;
  Header.bV5BlueMask = 0x000000FF;
  Header.bV5AlphaMask = 0xFF000000;
  void* Bits = nullptr;
  HDC Screen = GetDC(nullptr);
  HBITMAP Color =
      CreateDIBSection(Screen, reinterpret_cast<BITMAPINFO*>(&Header), DIB_RGB_COLORS, &Bits, nullptr, 0);
  ReleaseDC(nullptr, Screen);
  if (Color == nullptr) return nullptr;
  std::memcpy(Bits, Image.Pixels.data(), Image.Pixels.size() * 4);
  // Monochrome rows are padded to 16 bits; a set bit is transparent.
  const int Stride = ((W + 15) / 16) * 2;
  std::vector<unsigned char> MaskBits(static_cast<size_t>(Stride) * static_cast<size_t>(H), 0);
  for (int Y = 0; Y < H; ++Y) {
    for (int X = 0; X < W; ++X) {
      if ((Image.Pixels[static_cast<size_t>(Y) * W + X] >> 24) == 0) {
        MaskBits[static_cast<size_t>(Y) * Stride + X / 8] |= static_cast<unsigned char>(0x80 >> (X % 8));
      }
    }
  }
  HBITMAP Mask = CreateBitmap(W, H, 1, 1, MaskBits.data());
  ICONINFO Info{};
  Info.fIcon = TRUE;
  Info.hbmMask = Mask;
  Info.hbmColor = Color;
  HICON Icon = Mask != nullptr ? CreateIconIndirect(&Info) : nullptr;
  DeleteObject(Color);
  if (Mask != nullptr) DeleteObject(Mask);
  return Icon;
}

// The system icon of a picture; each distinct picture is made once and kept
// for the life of the process (this program has one).
HICON SystemIcon(platform::HICON Handle) {
  const TIconImage* Image = IconImageFromHandle(Handle);
  if (Image == nullptr) return nullptr;
  struct Made {
    int Width, Height;
    std::vector<uint32_t> Pixels;
    HICON Icon;
  };
  static auto* const Cache = new std::vector<Made>();
  for (const Made& M : *Cache) {
    if (M.Width == Image->Width && M.Height == Image->Height && M.Pixels == Image->Pixels) return M.Icon;
  }
  HICON Icon = MakeIcon(*Image);
  if (Icon != nullptr) Cache->push_back({Image->Width, Image->Height, Image->Pixels, Icon});
  return Icon;
}

// At logon the shell may come up after the program: a refused first add is
// tried again for this long, at once when the shell announces its taskbar.
constexpr unsigned kStartRetryMillis = 60000;

class TWin32Shell final : public TShell {
 public:
  unsigned StartRetryMillis() const override { return kStartRetryMillis; }
  void AwaitShell(unsigned Millis) override { sys::WaitForShell(Millis); }

  // The age of the process that holds the taskbar (Explorer), whose
  // notification area is part of it.
  std::optional<uint32_t> ShellAgeMillis() override {
    const HWND Taskbar = FindWindowW(L"Shell_TrayWnd", nullptr);
    DWORD Pid = 0;
    if (Taskbar == nullptr || GetWindowThreadProcessId(Taskbar, &Pid) == 0) return std::nullopt;
    const HANDLE Process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, Pid);
    if (Process == nullptr) return std::nullopt;
    FILETIME Created, Exited, Kernel, User, Now;
    const BOOL Known = GetProcessTimes(Process, &Created, &Exited, &Kernel, &User);
    CloseHandle(Process);
    if (!Known) return std::nullopt;
    GetSystemTimeAsFileTime(&Now);
    auto Ticks = [](const FILETIME& T) { return (uint64_t{T.dwHighDateTime} << 32) | T.dwLowDateTime; };
    // In units of 100 ns; a clock set back meanwhile counts as a settled shell.
    const uint64_t Age = Ticks(Now) > Ticks(Created) ? (Ticks(Now) - Ticks(Created)) / 10000 : UINT32_MAX;
    return static_cast<uint32_t>(Age < UINT32_MAX ? Age : UINT32_MAX);
  }

  bool NotifyIcon(uint32_t Message, const platform::NOTIFYICONDATA& Data) override {
    NOTIFYICONDATAW Record{};
    // The same version of the record, in its W form.
    Record.cbSize = Data.cbSize == NOTIFYICONDATAA_V1_SIZE ? NOTIFYICONDATAW_V1_SIZE : sizeof Record;
    Record.hWnd = sys::ToSystemHandle(Data.hWnd);
    Record.uID = Data.uID;
    Record.uFlags = Data.uFlags;
    Record.uCallbackMessage = Data.uCallbackMessage;
    Record.hIcon = SystemIcon(Data.hIcon);
    static_assert(sizeof Data.szTip == 64 && sizeof Record.szTip / sizeof Record.szTip[0] >= 64);
    const std::wstring Tip = sys::Wide(std::string(Data.szTip, strnlen(Data.szTip, sizeof Data.szTip)));
    const size_t Length = Tip.size() < 63 ? Tip.size() : 63;
    std::memcpy(Record.szTip, Tip.data(), Length * sizeof(wchar_t));
    Record.szTip[Length] = L'\0';
    return Shell_NotifyIconW(Message, &Record) != FALSE;
  }
};

}  // namespace

TShell& sys::DefaultShell() {
  static TWin32Shell* const Shell = new TWin32Shell();
  return *Shell;
}

// The small-icon size of the system's scale: 16 pixels at 96 dpi, 24 at 144.
int sys::SmallIconSize() { return GetSystemMetrics(SM_CXSMICON); }
