/*
 * Builds the program's exception messages: fixed texts for the known I/O error codes, and socket
 * errors composed from the system's text with its trailing punctuation trimmed.
 */
#include "platform/Exceptions.h"

#include <cstdio>

// Kept out of line so that __builtin_return_address(0) yields an address in the code that
// constructed the exception.
__attribute__((noinline)) Exception::Exception(std::string Message)
    : FMessage(std::move(Message)), FRaiseAddress(__builtin_return_address(0)) {}

EInOutError::EInOutError(int Code, std::string Message) : Exception(std::move(Message)), ErrorCode(Code) {}

std::string InOutErrorMessage(int ErrorCode) {
  switch (ErrorCode) {
    case 2: return "File not found";
    case 3: return "Invalid filename";
    case 4: return "Too many open files";
    case 5: return "File access denied";
    case 100: return "Read beyond end of file";
    default: return "I/O error " + IntToStr(ErrorCode);
  }
}

EInOutError MakeInOutError(int ErrorCode) { return EInOutError(ErrorCode, InOutErrorMessage(ErrorCode)); }

std::string TrimmedSystemText(std::string Text) {
  while (!Text.empty()) {
    const unsigned char Last = static_cast<unsigned char>(Text.back());
    if (Last <= ' ' || Last == '.' || Last == 127) Text.pop_back();
    else break;
  }
  return Text;
}

std::string SocketErrorMessage(const std::string& SystemText, int ErrorCode, const std::string& Api) {
  // For example, "Access denied.\r\n" with code 5 on API "bind" gives "Windows socket error:
  // Access denied (5), on API 'bind'".
  const std::string Text = TrimmedSystemText(SystemText);
  return "Windows socket error: " + Text + " (" + IntToStr(ErrorCode) + "), on API '" + Api + "'";
}

std::string IntToStr(int Value) { return std::to_string(Value); }
