/*
 * Checks the texts the program gives its errors: I/O error messages picked by code, socket errors
 * built from the system's text, the full stop added before display, and the title taken from the
 * executable's name.
 */
#include <gtest/gtest.h>

#include "platform/Exceptions.h"
#include "platform/Forms.h"

TEST(ErrorTexts, InOutErrorMessagesFollowTheirCodes) {
  struct Case {
    int Code;
    const char* Message;
  } Cases[] = {{2, "File not found"},       {3, "Invalid filename"},         {4, "Too many open files"},
               {5, "File access denied"},   {100, "Read beyond end of file"}, {32, "I/O error 32"},
               {1, "I/O error 1"},          {101, "I/O error 101"}};
  // Codes without a text of their own, such as 1, 32 and 101, fall back to "I/O error" and the
  // number, and ErrorCode keeps the code given.
  for (const Case& C : Cases) {
    const EInOutError E = MakeInOutError(C.Code);
    EXPECT_EQ(E.Message(), C.Message);
    EXPECT_EQ(E.ErrorCode, C.Code);
  }
}

TEST(ErrorTexts, SocketErrorTrimsTheSystemText) {
  EXPECT_EQ(SocketErrorMessage("Address already in use", 98, "bind"),
            "Windows socket error: Address already in use (98), on API 'bind'");
  // The trailing full stop, line end and blank are dropped before the code and the API are added.
  EXPECT_EQ(SocketErrorMessage("Only one usage of each socket address is normally permitted.\r\n ", 10048, "bind"),
            "Windows socket error: Only one usage of each socket address is normally permitted (10048), on API "
            "'bind'");
}

TEST(ErrorTexts, DisplayAppendsAFullStopOnlyAfterCharactersSortingAfterIt) {
  EXPECT_EQ(ErrorDisplayText("File access denied"), "File access denied.");
  EXPECT_EQ(ErrorDisplayText("Done."), "Done.");
  EXPECT_EQ(ErrorDisplayText("on API 'bind'"), "on API 'bind'");  // a quote sorts before "."
  EXPECT_EQ(ErrorDisplayText("I/O error 32"), "I/O error 32.");
  EXPECT_EQ(ErrorDisplayText(""), "");
  EXPECT_EQ(ErrorDisplayText("x-"), "x-");
}

TEST(ErrorTexts, TitleIsTheExecutableNameCutAtItsFirstDot) {
  EXPECT_EQ(TitleFromExeName("vellarix"), "vellarix");
  EXPECT_EQ(TitleFromExeName("Vellarix.exe"), "Vellarix");
  // An upper-case name still gives "Vellarix".
  EXPECT_EQ(TitleFromExeName("VELLARIX.Old.exe"), "Vellarix");
}
