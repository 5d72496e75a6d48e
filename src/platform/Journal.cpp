/*
 * Builds standard-error text for the system journal: JournalPrefix asks the sys layer whether
 * standard error is the journal, and JournalLines puts that prefix before each line.
 */
#include "platform/Journal.h"

#include "platform/System.h"

std::string JournalPrefix(TPriority Priority) {
  if (!sys::StandardErrorIsJournal()) return "";
  // Every priority is one digit.
  return std::string{'<', static_cast<char>('0' + static_cast<int>(Priority)), '>'};
}

std::string JournalLines(const std::string& Text, TPriority Priority) {
  const std::string Prefix = JournalPrefix(Priority);
  if (Prefix.empty()) return Text;
  std::string Out;
  Out.reserve(Text.size() + Prefix.size());
  bool LineStart = true;
  for (char C : Text) {
    if (LineStart) Out += Prefix;
    Out += C;
    // A prefix goes only before a character after a newline: "a\nb" gives "<3>a\n<3>b", "a\n"
    // gives "<3>a\n", and empty text stays empty.
    LineStart = C == '\n';
  }
  return Out;
}
