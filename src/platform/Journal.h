// Lines for standard error. When standard error is the system journal's
// stream, each line starts with its priority ("<3>" an error), which the
// journal takes off and files the line under; elsewhere (a terminal, a file)
// lines go out as they are.
#pragma once

#include <string>

enum class TPriority { Error = 3, Warning = 4, Info = 6 };

// What goes before each line of that priority: "<N>" where standard error is
// the journal, nothing otherwise.
std::string JournalPrefix(TPriority Priority);
// Text with JournalPrefix before each of its lines.
std::string JournalLines(const std::string& Text, TPriority Priority);
