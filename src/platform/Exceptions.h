// The program's exceptions. Every failure that the program reports is one of
// these; the application's error display shows its message.
#pragma once

#include <exception>
#include <string>

class Exception : public std::exception {
 public:
  explicit Exception(std::string Message);
  const char* what() const noexcept override { return FMessage.c_str(); }
  const std::string& Message() const { return FMessage; }
  virtual const char* ClassName() const { return "Exception"; }
  // Code address inside the function that raised the exception.
  const void* RaiseAddress() const { return FRaiseAddress; }

 private:
  std::string FMessage;
  const void* FRaiseAddress;
};

// The silent exception: the error display ignores it.
class EAbort : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EAbort"; }
};

// A file operation failed. ErrorCode is the system's code in the program's
// numbering (2 file not found, 3 invalid filename, 4 too many open files,
// 5 access denied, 100 read beyond end of file, 101 disk write error, 1 a
// failed close); the message follows from it.
class EInOutError : public Exception {
 public:
  EInOutError(int ErrorCode, std::string Message);
  const char* ClassName() const override { return "EInOutError"; }
  int ErrorCode;
  // The system's own words for the failure, when it gave some ("No such
  // file or directory"); for the job log, never for the screen.
  std::string Reason;
};

class ESocketError : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "ESocketError"; }
};

class EOutOfResources : public Exception {
 public:
  using Exception::Exception;
  const char* ClassName() const override { return "EOutOfResources"; }
};

// The message of an input/output error with the given code.
std::string InOutErrorMessage(int ErrorCode);
EInOutError MakeInOutError(int ErrorCode);

// The system's text without the blanks, control characters and full stops
// it may end with.
std::string TrimmedSystemText(std::string Text);

// "Windows socket error: %s (%d), on API '%s'": SystemText is trimmed of
// trailing blanks, control characters and full stops first.
std::string SocketErrorMessage(const std::string& SystemText, int ErrorCode, const std::string& Api);

// Decimal text of a signed 32-bit number.
std::string IntToStr(int Value);
