/*
 * Icons share one read-only image through a shared pointer, so Assign copies no pixels; an icon's
 * handle is the image's address, which IconImageFromHandle turns back into the image.
 * IconImageFromRows makes ARGB pixels from rows of characters.
 */
#include "platform/Graphics.h"

#include <cstring>

void TIcon::Assign(const TIcon* Source) { FImage = Source != nullptr ? Source->FImage : nullptr; }

void TIcon::SetImage(TIconImage Image) { FImage = std::make_shared<const TIconImage>(std::move(Image)); }

// Zero for an empty icon; otherwise valid only while some icon still holds this image.
platform::HICON TIcon::Handle() const { return reinterpret_cast<platform::HICON>(FImage.get()); }

const TIconImage* IconImageFromHandle(platform::HICON Handle) { return reinterpret_cast<const TIconImage*>(Handle); }

TIconImage IconImageFromRows(const char* const* Rows, int Height) {
  TIconImage Image;
  Image.Height = Height;
  // The width comes from the first row, so every row must have at least that many characters.
  Image.Width = Height > 0 ? static_cast<int>(std::strlen(Rows[0])) : 0;
  for (int Y = 0; Y < Height; ++Y) {
    for (int X = 0; X < Image.Width; ++X) {
      const char C = Rows[Y][X];
      Image.Pixels.push_back(C == ' ' ? 0x00000000u : C == '#' ? 0xFF000000u : C == '.' ? 0xFFFFFFFFu : 0xFF808080u);
    }
  }
  return Image;
}
