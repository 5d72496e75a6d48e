/*
 * Turns an icon handle's pixels into a QImage and redraws a picture as a square of a given side
 * without blending. CrispPicture first finds the box of opaque pixels, then widens it to a square,
 * then either enlarges it by a whole factor or samples the nearest pixel.
 */
#include "platform/linux/TrayPicture.h"

namespace sys::desktop {

QImage ImageOf(HICON Handle) {
  const TIconImage* Image = IconImageFromHandle(Handle);
  if (Image == nullptr || Image->Width <= 0) return {};
  QImage Result(Image->Width, Image->Height, QImage::Format_ARGB32);
  for (int Y = 0; Y < Image->Height; ++Y) {
    for (int X = 0; X < Image->Width; ++X) Result.setPixel(X, Y, Image->Pixels[static_cast<size_t>(Y * Image->Width + X)]);
  }
  return Result;
}

QImage CrispPicture(const QImage& Picture, int Side) {
  QImage Result(qMax(Side, 0), qMax(Side, 0), QImage::Format_ARGB32);
  Result.fill(Qt::transparent);
  const int Width = Picture.width();
  const int Height = Picture.height();
  // The starting values leave Right at -1 when no pixel is opaque, so the check below returns a
  // fully transparent image.
  int Left = Width, Top = Height, Right = -1, Bottom = -1;
  for (int Y = 0; Y < Height; ++Y) {
    for (int X = 0; X < Width; ++X) {
      if (qAlpha(Picture.pixel(X, Y)) == 0) continue;
      Left = qMin(Left, X), Right = qMax(Right, X);
      Top = qMin(Top, Y), Bottom = qMax(Bottom, Y);
    }
  }
  if (Right < 0 || Side <= 0) return Result;
  const int Square = qMax(Right - Left + 1, Bottom - Top + 1);
  // This centres the shorter side. For a box 10 wide and 14 tall, Square is 14 and X0 is Left - 2.
  // Source reads pixels outside the picture as transparent.
  const int X0 = Left - (Square - (Right - Left + 1)) / 2;
  const int Y0 = Top - (Square - (Bottom - Top + 1)) / 2;
  const auto Source = [&](int X, int Y) -> QRgb {
    X += X0, Y += Y0;
    return X < 0 || Y < 0 || X >= Width || Y >= Height ? 0 : Picture.pixel(X, Y);
  };
  if (Side >= Square) {
    // For Side 32 and Square 14, Factor is 2, so 28 pixels are drawn, starting at Offset 2.
    const int Factor = Side / Square;
    const int Offset = (Side - Square * Factor) / 2;
    for (int Y = 0; Y < Square * Factor; ++Y) {
      for (int X = 0; X < Square * Factor; ++X) Result.setPixel(Offset + X, Offset + Y, Source(X / Factor, Y / Factor));
    }
  } else {
    // The source pixel under the centre of each target pixel.
    for (int Y = 0; Y < Side; ++Y) {
      for (int X = 0; X < Side; ++X) {
        // For Side 16 and Square 20, X=0 samples source 0 and X=15 samples 31*20/32 = 19, the last
        // column.
        Result.setPixel(X, Y, Source((2 * X + 1) * Square / (2 * Side), (2 * Y + 1) * Square / (2 * Side)));
      }
    }
  }
  return Result;
}

}  // namespace sys::desktop
