// Writes the program's picture as PNG files for the desktop's icon theme:
// ExportIcon <directory> <size>... writes <directory>/<size>x<size>/apps/vellarix.png
// for each size, each a whole multiple of the drawing, pixel for pixel (no
// blur), as the tray icon itself is drawn.
#include <QDir>
#include <QImage>
#include <cstdio>
#include <cstdlib>

#include "app/PrinterIcon.h"

int main(int Argc, char** Argv) {
  if (Argc < 3) {
    std::fprintf(stderr, "usage: %s <directory> <size>...\n", Argv[0]);
    return 2;
  }
  const TIconImage Picture = PrinterIconImage();
  QImage Image(Picture.Width, Picture.Height, QImage::Format_ARGB32);
  for (int Y = 0; Y < Picture.Height; ++Y) {
    for (int X = 0; X < Picture.Width; ++X) {
      Image.setPixel(X, Y, Picture.Pixels[static_cast<size_t>(Y * Picture.Width + X)]);
    }
  }
  for (int I = 2; I < Argc; ++I) {
    const int Size = std::atoi(Argv[I]);
    if (Size <= 0 || Size % Picture.Width != 0) {
      std::fprintf(stderr, "%s: %s is not a multiple of %d\n", Argv[0], Argv[I], Picture.Width);
      return 2;
    }
    const QString Dir = QString("%1/%2x%2/apps").arg(QString::fromLocal8Bit(Argv[1])).arg(Size);
    if (!QDir().mkpath(Dir)) return 1;
    const QImage Scaled = Image.scaled(Size, Size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    if (!Scaled.save(Dir + "/vellarix.png", "PNG")) {
      std::fprintf(stderr, "%s: cannot write %s/vellarix.png\n", Argv[0], qPrintable(Dir));
      return 1;
    }
  }
  return 0;
}
