#include "app/PrinterIcon.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace {

// The drawing itself, 32 x 32: ' ' transparent, '#' black, '.' white. A page
// of printed text leaning to the left, its right and bottom edges shaded.
const char* const Rows[32] = {
    "                                ",
    "                                ",
    "           #################    ",
    "           #..............###   ",
    "           #..............##    ",
    "          #.#####.####...###    ",
    "          #..............##     ",
    "          #.###.######...###    ",
    "         #..............##      ",
    "         #.######.###...###     ",
    "         #..............##      ",
    "        #.####.#####...###      ",
    "        #..............##       ",
    "        #.#######......###      ",
    "       #..............##        ",
    "       #.###.####.##..###       ",
    "       #..............##        ",
    "      #.#####.####...###        ",
    "      #..............##         ",
    "      #.######.......###        ",
    "     #..............##          ",
    "     #.####.#####...###         ",
    "     #..............##          ",
    "    #.###.###......###          ",
    "    #..............##           ",
    "    #..............###          ",
    "   #..............##            ",
    "   ##################           ",
    "    # # # # # # # # #           ",
    "                                ",
    "                                ",
    "                                ",
};

constexpr uint32_t Clear = 0x00000000u, Black = 0xFF000000u, White = 0xFFFFFFFFu;

// The lengths of the words on the page's lines, taken in turn; a line holds
// as many as fit, one pixel apart, and the last one shortened to fit.
// Taken in turn from line to line.
const int Words[] = {5, 4, 6, 3, 4, 2, 6, 3, 7, 3, 4, 5, 2, 6};

// The same page drawn for a size that is no whole multiple of 32, pixel by
// pixel at that size: one-pixel strokes, lines of text two rows apart, the
// left edge leaning one pixel every few rows and the shade at the right, the
// proportions of the drawing above.
TIconImage DrawPage(int Size) {
  TIconImage Image;
  Image.Width = Image.Height = Size;
  Image.Pixels.assign(static_cast<size_t>(Size) * static_cast<size_t>(Size), Clear);
  auto Put = [&](int X, int Y, uint32_t Colour) {
    if (X >= 0 && X < Size && Y >= 0 && Y < Size) Image.Pixels[static_cast<size_t>(Y * Size + X)] = Colour;
  };
  auto Scaled = [Size](int Units) { return (Units * Size + 16) / 32; };  // 32 units to the side, rounded
  const int Top = Scaled(2);
  const int Bottom = std::max(Top + 6, Scaled(27));
  const int Lean = std::max(2, Scaled(8));               // how far the left edge moves from top to bottom
  const int Inner = std::max(5, Scaled(14));             // white pixels across the page
  const int Shade = std::max(1, Scaled(2));              // the right edge's shade
  const int Left0 = std::max(Lean, Scaled(11));
  auto Left = [&](int Y) { return Left0 - (Y - Top) * Lean / (Bottom - Top); };
  // The top edge, then each row: the left stroke, the white page, the shade;
  // a step of the left edge carries one more pixel of shade on its row.
  for (int X = Left0; X <= Left0 + Inner + Shade; ++X) Put(X, Top, Black);
  size_t Word = 0;
  for (int Y = Top + 1; Y < Bottom; ++Y) {
    const int L = Left(Y);
    Put(L, Y, Black);
    for (int X = L + 1; X <= L + Inner; ++X) Put(X, Y, White);
    const int Extra = Left(Y + 1) != L ? 1 : 0;
    for (int X = L + Inner + 1; X <= L + Inner + Shade + Extra; ++X) Put(X, Y, Black);
    // Text: every other row from the third below the top to the fourth above
    // the bottom, from two pixels in to three before the shade.
    if ((Y - Top) % 2 == 1 && Y >= Top + 3 && Y <= Bottom - 4) {
      const int Start = L + 2, End = L + Inner - 3;
      for (int X = Start; X < End;) {  // no word of a single pixel at the end
        const int Length = std::min(Words[Word++ % std::size(Words)] * Size / 32 + 1, End - X + 1);
        for (int I = 0; I < Length; ++I) Put(X + I, Y, Black);
        X += Length + 1;
      }
    }
  }
  // The bottom edge and the row of feed holes below it.
  const int L = Left(Bottom);
  for (int X = L; X <= L + Inner + Shade; ++X) Put(X, Bottom, Black);
  if (Bottom + 1 < Size) {
    for (int X = L + 1; X <= L + Inner + Shade; X += 2) Put(X, Bottom + 1, Black);
  }
  return Image;
}

}  // namespace

TIconImage PrinterIconImage(int Size) {
  if (Size <= 0 || Size % 32 != 0) return DrawPage(Size <= 0 ? 32 : std::max(Size, 12));
  // Whole multiples of the drawing: each of its pixels a square of pixels.
  const TIconImage Drawing = IconImageFromRows(Rows, 32);
  if (Size == 32) return Drawing;
  const int Factor = Size / 32;
  TIconImage Image;
  Image.Width = Image.Height = Size;
  Image.Pixels.resize(static_cast<size_t>(Size) * static_cast<size_t>(Size));
  for (int Y = 0; Y < Size; ++Y) {
    for (int X = 0; X < Size; ++X) {
      Image.Pixels[static_cast<size_t>(Y * Size + X)] = Drawing.Pixels[static_cast<size_t>(Y / Factor * 32 + X / Factor)];
    }
  }
  return Image;
}
