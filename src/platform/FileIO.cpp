// The files whose logic is the same on every system; the system steps come
// from FileSystem.h.
#include <string>
#include <string_view>

#include "platform/FileIO.h"
#include "platform/FileSystem.h"

namespace {

class TJobFile final : public TOutputFile {
 public:
  TJobFile(std::string Dir, std::string Name) : FDir(std::move(Dir)), FName(std::move(Name)) {}

  bool WriteBlock(std::string_view First, std::string_view Second, std::string_view Third) noexcept override {
    try {
      if (First.empty() && Second.empty() && Third.empty()) return true;
      const std::string Base = PathInDir(FDir, "");
      // A dot first: a reader that lists the directory skips it.
      const std::string Temporary = Base + "." + FName + ".tmp";
      if (!sys::WriteNewFile(Temporary, First, Second, Third)) return false;
      if (Place(Base, Temporary)) return true;
      sys::RemoveFile(Temporary);
      return false;
    } catch (...) {
      return false;
    }
  }

  std::string WrittenName() const override { return FWritten; }

 private:
  // Gives the temporary file its name without replacing anything there.
  bool Place(const std::string& Base, const std::string& Temporary) {
    const size_t Dot = FName.rfind('.');
    const std::string Stem = FName.substr(0, Dot), Extension = Dot == std::string::npos ? "" : FName.substr(Dot);
    for (int Attempt = 1; Attempt <= 1000; ++Attempt) {
      const std::string Final =
          Base + (Attempt == 1 ? FName : Stem + "-" + std::to_string(Attempt) + Extension);
      switch (sys::RenameNoReplace(Temporary, Final)) {
        case sys::TRenameResult::Renamed:
          FWritten = Final;
          return true;
        case sys::TRenameResult::Taken:
          continue;
        case sys::TRenameResult::Failed:
          return false;
      }
    }
    return false;
  }

  std::string FDir;
  std::string FName;
  std::string FWritten;
};

}  // namespace

std::string PathInDir(const std::string& Dir, const std::string& Name) {
  // '/' ends a directory too where the system's own separator is another.
  const bool Delimited = !Dir.empty() && (Dir.back() == PathDelim || Dir.back() == '/');
  return Dir.empty() || Delimited ? Dir + Name : Dir + PathDelim + Name;
}

std::unique_ptr<TOutputFile> OpenJobFile(const std::string& Dir, const std::string& Name) {
  return std::make_unique<TJobFile>(Dir, Name);
}
