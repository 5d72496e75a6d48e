/*
 * Builds the job log's lines and writes them through the global JobLog, and names the jobs' own
 * files. A line starts with the current local time, then each field as key=value, with a value
 * quoted and escaped when needed. Both writers return at once without a log and swallow every
 * failure, so logging can never end a job. LogJob builds a job's fields from its record and
 * delivery outcome and chooses the priority. ToUtc uses the two date helpers to apply the UTC
 * offset through plain day arithmetic, and JobFileName uses its result.
 */
#include "app/JobLog.h"

#include <cstdio>

TLogFile* JobLog = nullptr;

namespace {

std::string LogValue(const std::string& Value) {
  bool Plain = !Value.empty();
  for (unsigned char C : Value) {
    if (C <= ' ' || C == '"' || C == '\\' || C == 0x7F) Plain = false;
  }
  if (Plain) return Value;
  std::string Out = "\"";
  for (unsigned char C : Value) {
    if (C == '"' || C == '\\') {
      Out += '\\';
      Out += static_cast<char>(C);
    } else if (C < ' ' || C == 0x7F) {
      char Hex[8];
      std::snprintf(Hex, sizeof Hex, "\\x%02X", C);
      Out += Hex;
    } else {
      Out += static_cast<char>(C);
    }
  }
  return Out + "\"";
}

// Truncates to milliseconds: 1234567 µs prints as "1.234".
std::string Seconds(uint64_t Micros) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "%llu.%03llu", static_cast<unsigned long long>(Micros / 1000000),
                static_cast<unsigned long long>(Micros / 1000 % 1000));
  return Text;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and
// back.
int64_t DaysFromCivil(int64_t Year, unsigned Month, unsigned Day) {
  // The year is counted from March, so a leap day falls at its end. Trace for 1970-01-01: Year
  // 1969, Era 4, YearOfEra 369, DayOfYear 306, DayOfEra 135080. Then 4 * 146097 + 135080 - 719468
  // = 0.
  Year -= Month <= 2;
  // Subtracting 399 makes the division round down for negative years.
  const int64_t Era = (Year >= 0 ? Year : Year - 399) / 400;
  const auto YearOfEra = static_cast<unsigned>(Year - Era * 400);
  const unsigned DayOfYear = (153 * (Month > 2 ? Month - 3 : Month + 9) + 2) / 5 + Day - 1;
  const unsigned DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
  return Era * 146097 + static_cast<int64_t>(DayOfEra) - 719468;
}

void CivilFromDays(int64_t Days, int& Year, int& Month, int& Day) {
  Days += 719468;
  // Subtracting 146096 rounds the era down for days before the epoch shift.
  const int64_t Era = (Days >= 0 ? Days : Days - 146096) / 146097;
  const auto DayOfEra = static_cast<unsigned>(Days - Era * 146097);
  const unsigned YearOfEra = (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
  const unsigned DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
  const unsigned MonthIndex = (5 * DayOfYear + 2) / 153;
  Day = static_cast<int>(DayOfYear - (153 * MonthIndex + 2) / 5 + 1);
  Month = static_cast<int>(MonthIndex < 10 ? MonthIndex + 3 : MonthIndex - 9);
  // Moves January and February back into the year that starts in January.
  Year = static_cast<int>(static_cast<int64_t>(YearOfEra) + Era * 400 + (Month <= 2));
}

}  // namespace

std::string LogTime(const TLocalTime& Time) {
  // The sign is printed on its own. An offset of -90 minutes prints as "-01:30".
  const int Offset = Time.OffsetMinutes < 0 ? -Time.OffsetMinutes : Time.OffsetMinutes;
  char Text[64];
  std::snprintf(Text, sizeof Text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d", Time.Year, Time.Month, Time.Day,
                Time.Hour, Time.Minute, Time.Second, Time.Millisecond, Time.OffsetMinutes < 0 ? '-' : '+', Offset / 60,
                Offset % 60);
  return Text;
}

std::string JobLogLine(const TLogFields& Fields) {
  std::string Line = "time=" + LogTime(TEnv::Current().Now());
  for (const auto& [Key, Value] : Fields) Line += " " + Key + "=" + LogValue(Value);
  return Line + "\n";
}

void WriteJobLog(const TLogFields& Fields, TPriority Priority) noexcept {
  if (JobLog == nullptr) return;
  try {
    // Any failure while building or appending loses only this line.
    JobLog->Append(JobLogLine(Fields), Priority);
  } catch (...) {
  }
}

void LogJob(const TJobRecord& Job, const std::string& Error, const TDelivery* Delivery) noexcept {
  if (JobLog == nullptr) return;
  try {
    TLogFields Fields = {{"peer", Job.Peer},
                                                               {"job", std::to_string(Job.Number)},
                                                               {"accepted", Job.Accepted},
                                                               {"duration", Seconds(uint64_t{Job.Millis} * 1000)},
                                                               {"bytes", std::to_string(Job.Bytes)},
                                                               {"end", Job.End}};
    const bool Delivered = Delivery != nullptr && Delivery->Delivered;
    if (!Delivered) Fields.emplace_back("error", Error.empty() ? "Not written" : Error);
    // Names the header or trailer file that failed to load, under its key.
    if (Job.FailedKey != nullptr) Fields.emplace_back(Job.FailedKey, Job.FailedFile);
    Fields.emplace_back("output", Job.Output);
    Fields.emplace_back("delivered", Delivered ? "yes" : "no");
    if (Delivery != nullptr) {
      Fields.emplace_back("wait", Seconds(Delivery->WaitMicros));
      Fields.emplace_back("write", Seconds(Delivery->WriteMicros));
      // A job that reached its output only in part says how far.
      if (!Delivered && Delivery->BytesWritten > 0) Fields.emplace_back("written", std::to_string(Delivery->BytesWritten));
    }
    WriteJobLog(Fields, Delivered ? TPriority::Info : TPriority::Warning);
  } catch (...) {
  }
}

TLocalTime ToUtc(const TLocalTime& Local) {
  const int64_t Date = DaysFromCivil(Local.Year, static_cast<unsigned>(Local.Month), static_cast<unsigned>(Local.Day));
  // Counts minutes since the epoch in UTC. Seconds and milliseconds are unaffected by the offset
  // and are copied unchanged.
  const int64_t Minutes = (Date * 24 + Local.Hour) * 60 + Local.Minute - Local.OffsetMinutes;
  TLocalTime Utc = Local;
  // Uses floor division. Local 00:30 at offset +60 gives -30 minutes into the day, so Days steps
  // back one and InDay is 1410, which is 23:30 the day before.
  const int64_t Days = (Minutes >= 0 ? Minutes : Minutes - 1439) / 1440;
  const int64_t InDay = Minutes - Days * 1440;
  CivilFromDays(Days, Utc.Year, Utc.Month, Utc.Day);
  Utc.Hour = static_cast<int>(InDay / 60);
  Utc.Minute = static_cast<int>(InDay % 60);
  Utc.OffsetMinutes = 0;
  return Utc;
}

std::string JobFileName(const TLocalTime& Arrival, unsigned Sequence, const TNetAddress& Peer) {
  // In UTC, so that names sort by arrival across a change of the clocks.
  const TLocalTime Utc = ToUtc(Arrival);
  char Stamp[64];
  // Fixed-width fields keep the name's text order the same as the time order. A sequence past
  // 999999 widens the field and breaks that order.
  std::snprintf(Stamp, sizeof Stamp, "%04d%02d%02d-%02d%02d%02d.%03dZ-%06u-", Utc.Year, Utc.Month, Utc.Day, Utc.Hour,
                Utc.Minute, Utc.Second, Utc.Millisecond, Sequence);
  std::string Address = Peer.ToString();
  // ':' is not allowed in names everywhere.
  for (char& C : Address) {
    // For example, an IPv6 peer such as ::1 becomes __1.
    if (C == ':') C = '_';
  }
  return Stamp + Address + ".prn";
}

