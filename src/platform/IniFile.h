// Reader of an initialisation file. It holds only the file's path: every read
// opens and reads the file anew, so a value reflects what the file holds at
// the moment of the call. It never writes.
//
// Format: "[Section]" lines and "Key=Value" lines; section and key names
// compare without regard to letter case; blanks around names and values are
// dropped and a value in matching quotes loses them; lines starting with ";"
// are comments; the first matching section and key count. A value longer
// than 2047 characters reads as its first 2047 characters. A missing or
// unreadable file, section or key reads as the default; a key present with
// nothing after the equals sign reads as the empty string.
#pragma once

#include <string>
#include <string_view>

class TIniFile {
 public:
  explicit TIniFile(std::string FileName) : FFileName(std::move(FileName)) {}
  const std::string& FileName() const { return FFileName; }

  // The file read whole and looked through by ProfileString.
  std::string ReadString(const std::string& Section, const std::string& Ident, const std::string& Default) const;
  // The value converted by ConfigStrToInt; empty or unconvertible gives Default.
  int ReadInteger(const std::string& Section, const std::string& Ident, int Default) const;

 private:
  std::string FFileName;
};

// The values of the file as it is when the snapshot is made, for the keys
// read together at one moment (a job's, the start's): the file is read once,
// there, and each key is looked up in that content: the values TIniFile
// gives at that moment, for the cost of one read.
class TIniSnapshot {
 public:
  explicit TIniSnapshot(const TIniFile& File);

  std::string ReadString(const std::string& Section, const std::string& Ident, const std::string& Default) const;
  int ReadInteger(const std::string& Section, const std::string& Ident, int Default) const;
  // Whether the file could be read; when not, every key reads as its
  // default, as for a missing file.
  bool Read() const { return FRead; }

 private:
  std::string FContent;  // the file's content
  bool FRead = false;
};

// The value of Ident in Section of a file's content, or Default: the format
// above, on every system.
std::string ProfileString(std::string_view Content, std::string_view Section, std::string_view Ident,
                          const std::string& Default);

// How a configuration file's bytes are to be read on a system that also
// has a code page of its own: UTF-8 when they start with its byte order
// mark or are valid UTF-8 throughout (plain ASCII included), UTF-16 when
// they start with its little-endian byte order mark, else in the system's
// code page.
enum class TConfigEncoding { Utf8, Utf16LE, CodePage };
TConfigEncoding ConfigEncoding(std::string_view Bytes);
// Well-formed UTF-8: no overlong form, no surrogate, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view Bytes);

// Converts configuration text to a signed 32-bit number: leading spaces;
// decimal with at most one sign; or hexadecimal after "$", "x", "X", "0x" or
// "0X" without a sign, up to FFFFFFFF taken as two's complement. Anything
// else, and a value out of range, gives Default.
int ConfigStrToInt(std::string_view Text, int Default);
