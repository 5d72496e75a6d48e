// The job log: one line for each job, refused peer, start, reload and stop,
// each "key=value" after the time; and the names of the jobs' own files.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/Env.h"
#include "platform/FileIO.h"
#include "platform/NetAddress.h"
#include "platform/OutputWriter.h"

// Where each connection's line goes (JobLog); nullptr: nowhere. Lives until
// the process ends.
extern TLogFile* JobLog;

using TLogFields = std::vector<std::pair<std::string, std::string>>;

// A job's line, as far as it is known when the job ends.
struct TJobRecord {
  std::string Peer;
  uint64_t Bytes = 0;
  std::string End;
  std::string Output;
  unsigned Number = 0;
  std::string Accepted;  // the time of the accept
  uint32_t Millis = 0;   // from the accept to the end
  // The file that failed, when it was not the output: "header" or "trailer"
  // and its name.
  const char* FailedKey = nullptr;
  std::string FailedFile;
};

// A moment as the log writes it: local time to the millisecond with its
// offset from UTC.
std::string LogTime(const TLocalTime& Time);
// One line of the job log: the time now, then the fields given, each
// "key=value", a value with blanks, quotes or control characters quoted.
std::string JobLogLine(const TLogFields& Fields);
// Appends a line to the job log, if there is one; where the log is the
// system journal's stream, the line is filed under Priority. A log that
// cannot be written loses the line, and nothing else.
void WriteJobLog(const TLogFields& Fields, TPriority Priority = TPriority::Info) noexcept;
// The job's line: why it was not delivered when it was not (a warning then),
// and, for a job that reached its output, how long it waited for it and how
// long its write took.
void LogJob(const TJobRecord& Job, const std::string& Error, const TDelivery* Delivery) noexcept;

// The same moment in UTC (offset 0).
TLocalTime ToUtc(const TLocalTime& Local);
// The name of a job's own file: arrival time in UTC to the millisecond, sequence
// number and the peer's address, so that names sort by arrival and never
// collide, with no character that a file system refuses.
std::string JobFileName(const TLocalTime& Arrival, unsigned Sequence, const TNetAddress& Peer);
