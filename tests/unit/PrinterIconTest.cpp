// The program's picture at the sizes Windows shows it: drawn at each size,
// only black, white and transparent pixels (no blending), the page filling
// most of the square; at whole multiples of 32 the drawing's own pixels.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/PrinterIcon.h"

namespace {

TEST(PrinterIcon, DrawnCrispAtEachSize) {
  for (const int Size : {16, 20, 24, 32, 48, 64, 256}) {
    SCOPED_TRACE(Size);
    const TIconImage Image = PrinterIconImage(Size);
    ASSERT_EQ(Image.Width, Size);
    ASSERT_EQ(Image.Height, Size);
    ASSERT_EQ(Image.Pixels.size(), static_cast<size_t>(Size * Size));
    int Black = 0, White = 0, Left = Size, Right = -1, Top = Size, Bottom = -1;
    for (int Y = 0; Y < Size; ++Y) {
      for (int X = 0; X < Size; ++X) {
        const uint32_t P = Image.Pixels[static_cast<size_t>(Y * Size + X)];
        ASSERT_TRUE(P == 0 || P == 0xFF000000u || P == 0xFFFFFFFFu) << X << "," << Y;
        if (P == 0) continue;
        (P == 0xFF000000u ? Black : White)++;
        Left = std::min(Left, X), Right = std::max(Right, X), Top = std::min(Top, Y), Bottom = std::max(Bottom, Y);
      }
    }
    EXPECT_GT(White, Size * Size / 5);  // the page
    EXPECT_GT(Black, Size * 2);         // its outline and its text
    EXPECT_GE(Right - Left + 1, Size * 2 / 3);
    EXPECT_GE(Bottom - Top + 1, Size * 3 / 4);
  }
}

TEST(PrinterIcon, MultiplesOfTheDrawingRepeatItsPixels) {
  const TIconImage Drawing = PrinterIconImage();
  ASSERT_EQ(Drawing.Width, 32);
  const TIconImage Large = PrinterIconImage(256);
  for (int Y = 0; Y < 256; ++Y) {
    for (int X = 0; X < 256; ++X) {
      ASSERT_EQ(Large.Pixels[static_cast<size_t>(Y * 256 + X)], Drawing.Pixels[static_cast<size_t>(Y / 8 * 32 + X / 8)]);
    }
  }
}

}  // namespace
