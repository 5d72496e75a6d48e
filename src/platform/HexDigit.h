// Reading hexadecimal digits, for the parsers of configuration values and
// addresses.
#pragma once

// The value of a hexadecimal digit in either letter case; -1 for any other
// character.
constexpr int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}
