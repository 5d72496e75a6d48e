// Pictures: an icon holds at most one image of 32-bit ARGB pixels. Its handle
// names the image to the shell; an empty icon has handle 0.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Classes.h"

namespace platform {
using HICON = uintptr_t;
}  // namespace platform

struct TIconImage {
  int Width = 0;
  int Height = 0;
  std::vector<uint32_t> Pixels;  // ARGB, row by row; alpha 0 is transparent
};

class TIcon : public TObject {
 public:
  // Copies the picture of Source; none empties it.
  void Assign(const TIcon* Source);
  void SetImage(TIconImage Image);
  bool Empty() const { return FImage == nullptr; }
  platform::HICON Handle() const;
  const TIconImage* Image() const { return FImage.get(); }

 private:
  std::shared_ptr<const TIconImage> FImage;
};

// The image an icon handle names while its icon holds it, or nullptr.
const TIconImage* IconImageFromHandle(platform::HICON Handle);

// Builds an image from rows of characters: ' ' transparent, '#' black,
// '.' white; anything else is grey.
TIconImage IconImageFromRows(const char* const* Rows, int Height);
