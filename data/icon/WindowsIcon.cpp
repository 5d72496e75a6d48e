// Writes the program's picture as a Windows icon file, one image drawn for
// each size: WindowsIcon <file.ico> <size>... Each image is a 32-bit bitmap
// with its alpha channel and the mask of its transparent pixels, as the
// resource compiler takes them into the executable's icon group. Runs on the
// build machine, so it uses the standard library only.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/PrinterIcon.h"

namespace {

void Put16(std::vector<uint8_t>& Out, unsigned Value) {
  Out.push_back(static_cast<uint8_t>(Value));
  Out.push_back(static_cast<uint8_t>(Value >> 8));
}

void Put32(std::vector<uint8_t>& Out, uint32_t Value) {
  Put16(Out, Value & 0xFFFF);
  Put16(Out, Value >> 16);
}

// One image as the icon file holds it: the bitmap's header (its height
// counts the colour rows and the mask's), the colour rows bottom first, then
// the mask rows, each padded to 32 bits; a set mask bit is transparent.
std::vector<uint8_t> Bitmap(const TIconImage& Image) {
  const int Size = Image.Width;
  const int MaskStride = (Size + 31) / 32 * 4;
  std::vector<uint8_t> Out;
  Put32(Out, 40);
  Put32(Out, static_cast<uint32_t>(Size));
  Put32(Out, static_cast<uint32_t>(Size * 2));
  Put16(Out, 1);   // planes
  Put16(Out, 32);  // bits per pixel
  Put32(Out, 0);   // no compression
  Put32(Out, static_cast<uint32_t>(Size * Size * 4 + MaskStride * Size));
  for (int I = 0; I < 4; ++I) Put32(Out, 0);
  for (int Y = Size - 1; Y >= 0; --Y) {
    for (int X = 0; X < Size; ++X) Put32(Out, Image.Pixels[static_cast<size_t>(Y * Size + X)]);  // B, G, R, A
  }
  for (int Y = Size - 1; Y >= 0; --Y) {
    std::vector<uint8_t> Row(static_cast<size_t>(MaskStride), 0);
    for (int X = 0; X < Size; ++X) {
      if ((Image.Pixels[static_cast<size_t>(Y * Size + X)] >> 24) == 0) Row[static_cast<size_t>(X / 8)] |= 0x80 >> (X % 8);
    }
    Out.insert(Out.end(), Row.begin(), Row.end());
  }
  return Out;
}

}  // namespace

int main(int Argc, char** Argv) {
  if (Argc < 3) {
    std::fprintf(stderr, "usage: %s <file.ico> <size>...\n", Argv[0]);
    return 2;
  }
  const int Count = Argc - 2;
  std::vector<std::vector<uint8_t>> Images;
  for (int I = 2; I < Argc; ++I) {
    const int Size = std::atoi(Argv[I]);
    if (Size < 16 || Size > 256) {
      std::fprintf(stderr, "%s: %s is not a size from 16 to 256\n", Argv[0], Argv[I]);
      return 2;
    }
    const TIconImage Image = PrinterIconImage(Size);
    if (Image.Width != Size || Image.Height != Size) {
      std::fprintf(stderr, "%s: the picture is not drawn at %d pixels\n", Argv[0], Size);
      return 1;
    }
    Images.push_back(Bitmap(Image));
  }
  // The directory: one entry per image (a side of 256 is written 0), then the images.
  std::vector<uint8_t> Out;
  Put16(Out, 0);
  Put16(Out, 1);  // an icon
  Put16(Out, static_cast<unsigned>(Count));
  uint32_t Offset = 6 + 16 * static_cast<uint32_t>(Count);
  for (int I = 0; I < Count; ++I) {
    const int Size = std::atoi(Argv[I + 2]);
    Out.push_back(static_cast<uint8_t>(Size == 256 ? 0 : Size));
    Out.push_back(static_cast<uint8_t>(Size == 256 ? 0 : Size));
    Out.push_back(0);  // colours: not a palette
    Out.push_back(0);
    Put16(Out, 1);
    Put16(Out, 32);
    Put32(Out, static_cast<uint32_t>(Images[static_cast<size_t>(I)].size()));
    Put32(Out, Offset);
    Offset += static_cast<uint32_t>(Images[static_cast<size_t>(I)].size());
  }
  for (const auto& Image : Images) Out.insert(Out.end(), Image.begin(), Image.end());
  FILE* File = std::fopen(Argv[1], "wb");
  if (File == nullptr || std::fwrite(Out.data(), 1, Out.size(), File) != Out.size() || std::fclose(File) != 0) {
    std::fprintf(stderr, "%s: cannot write %s\n", Argv[0], Argv[1]);
    return 1;
  }
  return 0;
}
