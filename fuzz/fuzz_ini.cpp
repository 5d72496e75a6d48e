// The configuration reader with any bytes as the file and any section and
// key, and the number conversion against a second, independent reading of
// the same rules.
//
// Input: a section and a key (FuzzedDataProvider strings, each ended by a
// backslash and one more byte), the file content as the rest; a 32-bit
// number taken from the input's last four bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <cinttypes>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "platform/IniFile.h"

namespace {

// The conversion rules written out a second time: leading spaces; "0x",
// "0X", "$", "x" or "X" and one or more hexadecimal digits up to FFFFFFFF,
// read as two's complement; or an optional sign and one or more decimal
// digits within the signed 32-bit range.
std::optional<int32_t> ExpectedNumber(std::string_view Text) {
  const size_t Spaces = Text.find_first_not_of(' ');
  if (Spaces == std::string_view::npos) return std::nullopt;
  Text.remove_prefix(Spaces);
  std::string_view Hex;
  bool IsHex = true;
  if (Text.starts_with("0x") || Text.starts_with("0X")) Hex = Text.substr(2);
  else if (Text.front() == '$' || Text.front() == 'x' || Text.front() == 'X') Hex = Text.substr(1);
  else IsHex = false;
  if (IsHex) {
    uint64_t Value = 0;
    const auto [End, Error] = std::from_chars(Hex.data(), Hex.data() + Hex.size(), Value, 16);
    if (Hex.empty() || Error != std::errc() || End != Hex.data() + Hex.size() || Value > 0xFFFFFFFFu) {
      return std::nullopt;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(Value));
  }
  bool Negative = false;
  if (Text.front() == '+' || Text.front() == '-') {
    Negative = Text.front() == '-';
    Text.remove_prefix(1);
  }
  if (Text.empty() || Text.front() == '-' || Text.front() == '+') return std::nullopt;
  int64_t Value = 0;
  const auto [End, Error] = std::from_chars(Text.data(), Text.data() + Text.size(), Value, 10);
  if (Error != std::errc() || End != Text.data() + Text.size()) return std::nullopt;
  if (Negative) Value = -Value;
  if (Value < INT32_MIN || Value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(Value);
}

std::string Shown(std::string_view Text) {
  std::string Out;
  for (unsigned char C : Text.substr(0, 80)) {
    char Hex[8];
    if (C >= 0x20 && C < 0x7F && C != '\\') Out += static_cast<char>(C);
    else {
      std::snprintf(Hex, sizeof Hex, "\\x%02X", C);
      Out += Hex;
    }
  }
  return "\"" + Out + (Text.size() > 80 ? "\"..." : "\"");
}

// The conversion gives the number the second reading finds, and the default
// exactly when that reading finds none.
void CheckConversion(std::string_view Text) {
  const std::optional<int32_t> Expected = ExpectedNumber(Text);
  const int WithZero = ConfigStrToInt(Text, 0);
  const int WithOne = ConfigStrToInt(Text, 1);
  if (Expected) {
    FUZZ_CHECK(WithZero == *Expected && WithOne == *Expected,
               "ConfigStrToInt(" + Shown(Text) + ") = " + std::to_string(WithZero) + ", expected " +
                   std::to_string(*Expected));
  } else {
    FUZZ_CHECK(WithZero == 0 && WithOne == 1,
               "ConfigStrToInt(" + Shown(Text) + ") converted to " + std::to_string(WithZero) +
                   ", expected the default");
  }
}

std::string Printed(const char* Pattern, uint32_t Value) {
  char Text[48];
  std::snprintf(Text, sizeof Text, Pattern, Value);
  return Text;
}

// Every spelling of a number converts back to it; one past the range in
// either direction gives the default.
void CheckRoundTrips(int32_t V) {
  const uint32_t U = static_cast<uint32_t>(V);
  const std::string Spellings[] = {
      std::to_string(V),
      "   " + std::to_string(V),
      V < 0 ? "-000" + std::to_string(-static_cast<int64_t>(V)) : "+000" + std::to_string(V),
      Printed("0x%" PRIX32, U),
      Printed("0X%" PRIx32, U),
      Printed("$%" PRIx32, U),
      Printed("x%08" PRIX32, U),
      Printed("  X%" PRIx32, U),
  };
  for (const std::string& Text : Spellings) {
    FUZZ_CHECK(ConfigStrToInt(Text, V ^ 1) == V, "round trip of " + std::to_string(V) + " through " + Shown(Text));
  }
  const int64_t Outside = V >= 0 ? int64_t{V} + 2147483648LL : int64_t{V} - 2147483648LL;
  FUZZ_CHECK(ConfigStrToInt(std::to_string(Outside), 7) == 7, "out of range accepted: " + std::to_string(Outside));
  const std::string Wide = Printed("0x1%08" PRIX32, U);
  FUZZ_CHECK(ConfigStrToInt(Wide, 7) == 7, "out of range accepted: " + Wide);
}

std::string FoldCase(std::string_view Text, bool Upper) {
  std::string Out(Text);
  for (char& C : Out) {
    if (Upper && C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
    if (!Upper && C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
  }
  return Out;
}

// Longer than any value the reader returns, so never mistaken for one.
const std::string kDefault(3000, 'D');

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  FuzzedDataProvider Input(Data, Size);
  const int32_t Number = Input.ConsumeIntegral<int32_t>();
  const std::string Section = Input.ConsumeRandomLengthString(40);
  const std::string Key = Input.ConsumeRandomLengthString(80);
  const std::string Content = Input.ConsumeRemainingBytesAsString();

  CheckRoundTrips(Number);
  CheckConversion(Key);

  const std::string Value = ProfileString(Content, Section, Key, kDefault);
  const bool Found = Value != kDefault;
  if (Found) {
    FUZZ_CHECK(Value.size() <= 2047, "a value of " + std::to_string(Value.size()) + " bytes");
    FUZZ_CHECK(Value.find_first_of("\r\n") == std::string::npos, "a value spans lines: " + Shown(Value));
    FUZZ_CHECK(Content.find(Value) != std::string::npos, "a value that is not in the file: " + Shown(Value));
    CheckConversion(Value);
  }
  // Whether a key is found does not depend on the default, nor on the letter
  // case of the names asked for.
  const std::string WithEmptyDefault = ProfileString(Content, Section, Key, "");
  FUZZ_CHECK(WithEmptyDefault == (Found ? Value : ""), "the result depends on the default");
  FUZZ_CHECK(ProfileString(Content, FoldCase(Section, true), FoldCase(Key, false), kDefault) == Value,
             "the result depends on the letter case of " + Shown(Section) + " / " + Shown(Key));

  // The same content read from a file on disk.
  static const std::string Path = fuzz::ScratchDir() + "/Vellarix.Ini";
  fuzz::WriteWhole(Path, Content);
  const TIniFile Ini(Path);
  FUZZ_CHECK(Ini.ReadString(Section, Key, kDefault) == Value, "the file reads differently from its content");
  FUZZ_CHECK(Ini.ReadInteger(Section, Key, 12345) == ConfigStrToInt(WithEmptyDefault, 12345),
             "ReadInteger differs from converting ReadString");
  return 0;
}
