#include <gtest/gtest.h>

#ifdef _WIN32
#include "platform/win32/Win32.h"
#else
#include <sys/stat.h>
#endif

#include "platform/IniFile.h"
#include "unit/TestSupport.h"

TEST(ConfigStrToInt, FollowsTheIntegerRules) {
  struct Case {
    const char* Text;
    int Expected;
  } Cases[] = {
      {"0x50", 80},          {"0X50", 80},         {"$50", 80},          {"x50", 80},
      {"X50", 80},           {"+80", 80},          {"080", 80},          {"0", 0},
      {"   80", 80},         {"-80", -80},         {"-2147483648", INT32_MIN},
      {"2147483647", INT32_MAX},                   {"$FFFFFFFF", -1},    {"0xffffffff", -1},
      {"$0000000050", 80},   {"80abc", 9100},      {"-0x50", 9100},      {"0x", 9100},
      {"$", 9100},           {"", 9100},           {"+", 9100},          {"-", 9100},
      {"2147483648", 9100},  {"-2147483649", 9100}, {"$100000000", 9100}, {"80 ", 9100},
      {"\t80", 9100},        {"+-80", 9100},       {"+0x50", 9100},      {"0x5G", 9100},
      {"99999999999999999999", 9100},
  };
  for (const Case& C : Cases) EXPECT_EQ(ConfigStrToInt(C.Text, 9100), C.Expected) << "text: \"" << C.Text << "\"";
}

TEST(ProfileString, FindsValuesAsTheInitialisationFormatReadsThem) {
  const std::string Long(3000, 'a');
  struct Case {
    std::string Content;
    std::string Expected;
  } Cases[] = {
      {"[Sock]\nPort=80\n", "80"},
      {"[sock]\r\nport = 80 \r\n", "80"},                 // letter case and blanks
      {"\xEF\xBB\xBF[Sock]\nPort=80", "80"},              // byte order mark, no final line end
      {"[Sock]\nPort=\n", ""},                            // present but empty: not the default
      {"[Sock]\nPort=\"a b\"\n", "a b"},                  // quotes dropped
      {"[Sock]\nPort='x\n", "'x"},                        // unmatched quote kept
      {"[Other]\nPort=1\n[Sock]\nPort=2\n", "2"},         // other sections ignored
      {"[Sock]\nTimeOut=1\n", "dflt"},                    // missing key
      {"Port=1\n", "dflt"},                               // no section
      {"[Sock]\n;Port=1\nPort=2\n", "2"},                 // comment line
      {"[Sock]\nPort=1\nPort=2\n", "1"},                  // first key counts
      {"[Sock]\nPort=1\n[Sock]\nPort=2\n", "1"},
      {"[Sock]\nPort=" + Long + "\n", Long.substr(0, 2047)},  // at most 2047 characters
      {"[Sock]\nPort=a=b\n", "a=b"},
      {std::string("\0\xff[Sock]\0\nPort=1\n", 16), "dflt"},  // garbage before the section
  };
  for (const Case& C : Cases) {
    EXPECT_EQ(ProfileString(C.Content, "Sock", "Port", "dflt"), C.Expected) << "content: " << C.Content.substr(0, 60);
  }
}

TEST(IniFile, ReadsTheFileAnewAndFallsBackToDefaults) {
  TempDir Dir;
  const std::string Name = Dir / "Vellarix.Ini";
  TIniFile Ini(Name);
  EXPECT_EQ(Ini.ReadInteger("Sock", "Port", 9100), 9100);  // no file at all
  EXPECT_EQ(Ini.ReadString("Sock", "FileName", "prn"), "prn");

  WriteFile(Name, "[Sock]\nPort=0x50\nTimeOut=abc\nFileName=\n");
  EXPECT_EQ(Ini.ReadInteger("Sock", "Port", 9100), 80);
  EXPECT_EQ(Ini.ReadInteger("Sock", "TimeOut", 20000), 20000);
  EXPECT_EQ(Ini.ReadString("Sock", "FileName", "prn"), "");

  WriteFile(Name, "[Sock]\nPort=81\n");  // an edit is seen by the next read
  EXPECT_EQ(Ini.ReadInteger("Sock", "Port", 9100), 81);

  WriteFile(Name, std::string("\x00\x01\xfe[Sock\n=\n\n", 10) + std::string(10 << 20, 'P'));
  EXPECT_EQ(Ini.ReadInteger("Sock", "Port", 9100), 9100);  // garbage and a 10 MiB line

  std::filesystem::remove(Name);
  std::filesystem::create_directory(Name);  // a directory of that name
  EXPECT_EQ(Ini.ReadString("Sock", "FileName", "prn"), "prn");
#ifndef _WIN32
  std::filesystem::remove(Name);
  ASSERT_EQ(mkfifo(Name.c_str(), 0600), 0);  // a FIFO must not block the reader
  EXPECT_EQ(Ini.ReadString("Sock", "FileName", "prn"), "prn");
#endif
}

// A job's keys are read through one snapshot: for every state of the file
// it gives what TIniFile gives, key by key.
TEST(IniSnapshot, GivesTheValuesOfTheFileAsItIsWhenMade) {
  TempDir Dir;
  const std::string Name = Dir / "Vellarix.Ini";
  const TIniFile Ini(Name);
  auto SameAsFile = [&](const std::string& State) {
    const TIniSnapshot Snapshot(Ini);
    for (const char* Key : {"Port", "FileName", "JobDir", "Missing"}) {
      EXPECT_EQ(Snapshot.ReadString("Sock", Key, "dflt"), Ini.ReadString("Sock", Key, "dflt")) << State << " " << Key;
      EXPECT_EQ(Snapshot.ReadInteger("Sock", Key, -7), Ini.ReadInteger("Sock", Key, -7)) << State << " " << Key;
    }
  };
  SameAsFile("no file");
  WriteFile(Name, "[Other]\nPort=1\n[Sock]\r\n port = $50 \r\nFileName=\"a b\"\nJobDir=\n");
  SameAsFile("keys");
  WriteFile(Name, "[Sock]\nPort=81\n");
  SameAsFile("edited");
  EXPECT_EQ(TIniSnapshot(Ini).ReadInteger("Sock", "Port", 9100), 81);
  std::filesystem::remove(Name);
  std::filesystem::create_directory(Name);
  SameAsFile("a directory");
#ifndef _WIN32
  std::filesystem::remove(Name);
  ASSERT_EQ(mkfifo(Name.c_str(), 0600), 0);
  SameAsFile("a FIFO");
#endif
}

// Where the system has a code page of its own, the file's bytes decide how
// they are read: a byte order mark, or UTF-8 that is valid throughout, or
// else the code page.
TEST(ConfigEncoding, ByteOrderMarkOrValidUtf8ElseTheCodePage) {
  using enum TConfigEncoding;
  struct Case {
    std::string Bytes;
    TConfigEncoding Expected;
  } Cases[] = {
      {"", Utf8},
      {"[Sock]\r\nPort=9100\r\n", Utf8},                                // plain ASCII
      {"FileName=Caf\xC3\xA9.out", Utf8},                               // two-byte sequence
      {"FileName=\xD0\x9F\xD1\x80\xE2\x82\xAC\xF0\x9F\x96\xA8", Utf8},  // two, three and four bytes
      {"\xEF\xBB\xBF[Sock]", Utf8},                                     // byte order mark
      {"\xEF\xBB\xBF"
       "FileName=Caf\xE9.out",
       Utf8},  // the mark decides
      {std::string("\xFF\xFE[\0S\0", 6), Utf16LE},
      {"FileName=Caf\xE9.out", CodePage},      // Windows-1252
      {"\xCF\xF0\xE8\xEC\xE5\xF0", CodePage},  // Windows-1251
      {"\xC0\xAF", CodePage},                  // overlong
      {"\xE0\x80\xAF", CodePage},              // overlong, three bytes
      {"\xED\xA0\x80", CodePage},              // a surrogate
      {"\xF4\x90\x80\x80", CodePage},          // above U+10FFFF
      {"Caf\xC3", CodePage},                   // cut at the end
      {"\x80", CodePage},                      // a lone continuation byte
      {"\xC3\xA9\xC3(", CodePage},             // a lead byte without its continuation
  };
  for (const Case& C : Cases) EXPECT_EQ(ConfigEncoding(C.Bytes), C.Expected) << "bytes: " << C.Bytes;
}

#ifdef _WIN32
// The names arrive in UTF-8 whichever way the file was saved.
TEST(IniFile, ReadsUtf8Utf16AndTheAnsiCodePageAsUtf8) {
  TempDir Dir;
  const std::string Name = Dir / "Vellarix.Ini";
  const TIniFile Ini(Name);
  const std::string Cafe = "Caf\xC3\xA9.out";
  WriteFile(Name, "[Sock]\r\nFileName=" + Cafe + "\r\n");
  EXPECT_EQ(Ini.ReadString("Sock", "FileName", "prn"), Cafe);
  WriteFile(Name, "\xEF\xBB\xBF[Sock]\r\nFileName=" + Cafe + "\r\n");
  EXPECT_EQ(TIniSnapshot(Ini).ReadString("Sock", "FileName", "prn"), Cafe);
  std::string Utf16 = "\xFF\xFE";
  for (const wchar_t C : std::wstring(L"[Sock]\r\nFileName=Caf\u00E9.out\r\n")) {
    Utf16 += static_cast<char>(C & 0xFF);
    Utf16 += static_cast<char>(C >> 8);
  }
  WriteFile(Name, Utf16);
  EXPECT_EQ(Ini.ReadString("Sock", "FileName", "prn"), Cafe);
  if (GetACP() != 1252) GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 1252";
  WriteFile(Name, "[Sock]\r\nFileName=Caf\xE9.out\r\n");
  EXPECT_EQ(Ini.ReadString("Sock", "FileName", "prn"), Cafe);
}
#endif
