// The program's picture: a page of printed text seen at an angle.
#pragma once

#include "platform/Graphics.h"

// The picture Size pixels square: the 32-pixel drawing itself, or each of its
// pixels a square of them at a whole multiple of 32; at any other size the
// same page drawn anew for that size, with strokes one pixel wide.
TIconImage PrinterIconImage(int Size = 32);
