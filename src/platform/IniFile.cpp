/*
 * Reads INI-style values from file content in one forward pass (ProfileString). TIniFile reads the
 * file again on every call, while TIniSnapshot reads it once and looks every key up in that copy.
 * Both ReadInteger methods read the string with "" as default and hand it to ConfigStrToInt, which
 * gives the default for empty text. ConfigEncoding and IsValidUtf8 classify a file's raw bytes.
 */
#include "platform/IniFile.h"

#include <cstdint>

#include "platform/HexDigit.h"
#include "platform/System.h"

namespace {

// A longer value is cut to this many bytes after its quotes are removed.
constexpr size_t kMaxValue = 2047;

// CR and LF are not blanks: the line scan ends lines at them.
bool IsBlank(char C) { return C == ' ' || C == '\t' || C == '\v' || C == '\f'; }

std::string_view Trim(std::string_view S) {
  while (!S.empty() && IsBlank(S.front())) S.remove_prefix(1);
  while (!S.empty() && IsBlank(S.back())) S.remove_suffix(1);
  return S;
}

// Folds only ASCII A to Z; any other byte must match exactly.
bool SameText(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t I = 0; I < A.size(); ++I) {
    char X = A[I], Y = B[I];
    if (X >= 'A' && X <= 'Z') X = static_cast<char>(X - 'A' + 'a');
    if (Y >= 'A' && Y <= 'Z') Y = static_cast<char>(Y - 'A' + 'a');
    if (X != Y) return false;
  }
  return true;
}

}  // namespace

std::string TIniFile::ReadString(const std::string& Section, const std::string& Ident,
                                 const std::string& Default) const {
  return ProfileString(sys::ReadProfileContent(FFileName).value_or(""), Section, Ident, Default);
}

std::string ProfileString(std::string_view Content, std::string_view Section, std::string_view Ident,
                          const std::string& Default) {
  // A leading UTF-8 byte order mark is dropped so that a first line "[Section]" is still
  // recognised.
  if (Content.substr(0, 3) == "\xEF\xBB\xBF") Content.remove_prefix(3);
  bool InSection = false;
  bool SectionSeen = false;
  while (!Content.empty()) {
    // A plain scan: find_first_of asks the set anew for every character.
    size_t End = 0;
    while (End < Content.size() && Content[End] != '\r' && Content[End] != '\n') ++End;
    std::string_view Line = Trim(Content.substr(0, End));
    // Skips one line-end character; for CR LF the LF then gives an empty line, which is skipped.
    Content.remove_prefix(End == Content.size() ? End : End + 1);
    if (Line.empty() || Line.front() == ';') continue;
    if (Line.front() == '[') {
      // The key was not in the first matching section, so a later section of the same name is
      // never searched: for "[A]\n[B]\n[a]\nk=1", key k in A gives Default.
      if (SectionSeen) return Default;  // the first matching section counts
      std::string_view Name = Line.substr(1);
      const size_t Close = Name.find(']');
      // A header without "]" takes the rest of the line as its name.
      if (Close != std::string_view::npos) Name = Name.substr(0, Close);
      InSection = SameText(Trim(Name), Section);
      SectionSeen = InSection;
      continue;
    }
    if (!InSection) continue;
    const size_t Equals = Line.find('=');
    if (Equals == std::string_view::npos) continue;
    if (!SameText(Trim(Line.substr(0, Equals)), Ident)) continue;
    std::string_view Value = Trim(Line.substr(Equals + 1));
    // Quotes go only when both ends match: "\"a b\"" gives a b, "\"x'" stays as it is, and a lone
    // quote stays.
    if (Value.size() >= 2 && (Value.front() == '"' || Value.front() == '\'') && Value.back() == Value.front()) {
      Value = Value.substr(1, Value.size() - 2);
    }
    return std::string(Value.substr(0, kMaxValue));
  }
  return Default;
}

// Each lead byte fixes the sequence length and the lowest code point allowed for it; C0, C1 and F5
// and above are refused outright. E2 82 AC decodes to 0x20AC and passes; E0 80 80 decodes to 0,
// below 0x800, an overlong form, and fails.
bool IsValidUtf8(std::string_view Bytes) {
  size_t I = 0;
  while (I < Bytes.size()) {
    const auto Byte = [&](size_t K) { return static_cast<unsigned char>(Bytes[K]); };
    const unsigned char Lead = Byte(I);
    if (Lead < 0x80) {
      ++I;
      continue;
    }
    size_t Length;
    uint32_t Min, Code;
    if (Lead >= 0xC2 && Lead <= 0xDF) {
      Length = 2, Min = 0x80, Code = Lead & 0x1Fu;
    } else if (Lead >= 0xE0 && Lead <= 0xEF) {
      Length = 3, Min = 0x800, Code = Lead & 0x0Fu;
    } else if (Lead >= 0xF0 && Lead <= 0xF4) {
      Length = 4, Min = 0x10000, Code = Lead & 0x07u;
    } else {
      return false;
    }
    // A sequence cut off by the end of the bytes is invalid.
    if (Bytes.size() - I < Length) return false;
    for (size_t K = 1; K < Length; ++K) {
      if ((Byte(I + K) & 0xC0) != 0x80) return false;
      Code = Code << 6 | (Byte(I + K) & 0x3Fu);
    }
    if (Code < Min || Code > 0x10FFFF || (Code >= 0xD800 && Code <= 0xDFFF)) return false;
    I += Length;
  }
  return true;
}

TConfigEncoding ConfigEncoding(std::string_view Bytes) {
  // The byte order marks are checked before validity, the UTF-8 one first.
  if (Bytes.substr(0, 3) == "\xEF\xBB\xBF") return TConfigEncoding::Utf8;
  if (Bytes.substr(0, 2) == "\xFF\xFE") return TConfigEncoding::Utf16LE;
  return IsValidUtf8(Bytes) ? TConfigEncoding::Utf8 : TConfigEncoding::CodePage;
}

// Only spaces are skipped, and only at the front: trailing text of any kind gives Default.
int ConfigStrToInt(std::string_view Text, int Default) {
  while (!Text.empty() && Text.front() == ' ') Text.remove_prefix(1);
  if (Text.empty()) return Default;
  std::string_view Digits;
  bool Hex = false;
  // "0x" is tested before "x", so "0x1F" is hex 1F and not a bad "0".
  if (Text.substr(0, 2) == "0x" || Text.substr(0, 2) == "0X") {
    Hex = true;
    Digits = Text.substr(2);
  } else if (Text.front() == '$' || Text.front() == 'x' || Text.front() == 'X') {
    Hex = true;
    Digits = Text.substr(1);
  }
  if (Hex) {
    if (Digits.empty()) return Default;
    uint64_t Value = 0;
    for (char C : Digits) {
      const int D = HexDigit(C);
      if (D < 0) return Default;
      Value = Value * 16 + static_cast<uint64_t>(D);
      // Checked after each digit, so "0xFFFFFFFF" gives -1 through the 32-bit cast and a ninth
      // significant digit gives Default.
      if (Value > 0xFFFFFFFFu) return Default;
    }
    return static_cast<int>(static_cast<uint32_t>(Value));
  }
  bool Negative = false;
  if (Text.front() == '+' || Text.front() == '-') {
    Negative = Text.front() == '-';
    Text.remove_prefix(1);
  }
  if (Text.empty()) return Default;
  int64_t Value = 0;
  for (char C : Text) {
    if (C < '0' || C > '9') return Default;
    Value = Value * 10 + (C - '0');
    // The bound is one above INT32_MAX so that "-2147483648" can pass; "+2147483648" then fails
    // the range test below.
    if (Value > 2147483648LL) return Default;
  }
  if (Negative) Value = -Value;
  if (Value > INT32_MAX || Value < INT32_MIN) return Default;
  return static_cast<int>(Value);
}

int TIniFile::ReadInteger(const std::string& Section, const std::string& Ident, int Default) const {
  return ConfigStrToInt(ReadString(Section, Ident, ""), Default);
}

TIniSnapshot::TIniSnapshot(const TIniFile& File) {
  std::optional<std::string> Content = sys::ReadProfileContent(File.FileName());
  // When the read fails the content stays empty, so every key reads as its default.
  FRead = Content.has_value();
  FContent = std::move(Content).value_or("");
}

std::string TIniSnapshot::ReadString(const std::string& Section, const std::string& Ident,
                                     const std::string& Default) const {
  return ProfileString(FContent, Section, Ident, Default);
}

int TIniSnapshot::ReadInteger(const std::string& Section, const std::string& Ident, int Default) const {
  return ConfigStrToInt(ReadString(Section, Ident, ""), Default);
}
