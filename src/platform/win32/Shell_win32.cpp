// The notification area on Win32: the shell's Shell_NotifyIconA, given the
// program's record as it stands, with the window's and the picture's system
// handles in place of the platform's.
#include <cstring>
#include <vector>

#include "platform/Shell.h"
#include "platform/System.h"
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

class TWin32Shell final : public TShell {
 public:
  bool NotifyIcon(uint32_t Message, const platform::NOTIFYICONDATA& Data) override {
    NOTIFYICONDATAA Record{};
    Record.cbSize = Data.cbSize;
    Record.hWnd = sys::ToSystemHandle(Data.hWnd);
    Record.uID = Data.uID;
    Record.uFlags = Data.uFlags;
    Record.uCallbackMessage = Data.uCallbackMessage;
    Record.hIcon = SystemIcon(Data.hIcon);
    static_assert(sizeof Data.szTip == 64 && sizeof Record.szTip >= 64);
    std::memcpy(Record.szTip, Data.szTip, sizeof Data.szTip);
    Record.szTip[sizeof Data.szTip - 1] = '\0';
    return Shell_NotifyIconA(Message, &Record) != FALSE;
  }
};

}  // namespace

TShell& sys::DefaultShell() {
  static TWin32Shell* const Shell = new TWin32Shell();
  return *Shell;
}

// The small-icon size of the system's scale: 16 pixels at 96 dpi, 24 at 144.
int sys::SmallIconSize() { return GetSystemMetrics(SM_CXSMICON); }
