// An icon's picture in a notification area: its pixels taken from the icon's
// handle, and drawn at a tray's size without blending. Shared by both trays.
// Internal to the Linux realisation.
#pragma once

#include <QImage>

#include "platform/Graphics.h"

namespace sys::desktop {
using namespace platform;

// The icon's pixels; an empty image for a handle without a picture.
QImage ImageOf(HICON Handle);

// The picture at Side x Side pixels, never blended: the square around its
// opaque pixels, enlarged by a whole factor when it fits, otherwise shrunk by
// taking the nearest pixel. A black-and-white drawing stays black and white
// at every size.
QImage CrispPicture(const QImage& Picture, int Side);

}  // namespace sys::desktop
