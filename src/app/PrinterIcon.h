// The program's picture: a page of printed text seen at an angle.
#pragma once

#include "platform/Graphics.h"

TIconImage PrinterIconImage();
