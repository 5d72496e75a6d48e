// The configuration file's keys and what their values mean. The file is
// read through TIniFile; this is where a value becomes a setting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/FileIO.h"
#include "platform/IniFile.h"
#include "platform/NetAddress.h"

// The file's name, in the current directory at start-up.
inline constexpr const char* kConfigFileName = "Vellarix.Ini";

// The one section and its keys.
inline constexpr const char* kSection = "Sock";
// Read once at start-up.
inline constexpr const char* kKeyTimeOut = "TimeOut";
// Read at start-up and again at a reload.
inline constexpr const char* kKeyPort = "Port";
inline constexpr const char* kKeyBind = "Bind";
inline constexpr const char* kKeyAllow = "Allow";
inline constexpr const char* kKeyJobLog = "JobLog";
// Read for every job, from the file as it is at the job's accept.
inline constexpr const char* kKeyFileName = "FileName";
inline constexpr const char* kKeyFileNameFirst = "FileNameFirst";
inline constexpr const char* kKeyFileNameLast = "FileNameLast";
inline constexpr const char* kKeyJobDir = "JobDir";
inline constexpr const char* kKeyIdleTimeOut = "IdleTimeOut";
inline constexpr const char* kKeyMaxJobSize = "MaxJobSize";
inline constexpr const char* kKeyQueueJobs = "QueueJobs";
inline constexpr const char* kKeyQueueSize = "QueueSize";
inline constexpr const char* kKeyStallTime = "StallTime";
inline constexpr const char* kKeySpoolSize = "SpoolSize";
inline constexpr const char* kKeySpoolDir = "SpoolDir";

inline constexpr int kDefaultPort = 9100;
inline constexpr int kDefaultTimeOut = 20000;  // seconds
inline constexpr const char* kDefaultFileName = "prn";

// How much may wait for one output that takes its time before the listener
// stops accepting (QueueJobs, QueueSize), and how long an output with jobs
// waiting may take nothing before the log says so (StallTime, seconds).
struct TQueueLimits {
  size_t Jobs = 100;
  uint64_t Bytes = uint64_t{64} << 20;
  unsigned StallMillis = 30000;
};
// The limits the keys give; a value that cannot be used (or 0) keeps its
// default.
TQueueLimits QueueLimitsOf(const TIniSnapshot& Ini);

// Where a job's bytes beyond SpoolSize go while it lasts (an output other
// than a job's own file, which takes them as they arrive): a spool file in
// SpoolDir. An empty SpoolDir leaves the choice to the system
// (DefaultSpoolDir, asked when a spool is made); a SpoolSize that cannot be
// used (or 0) keeps the default.
struct TSpoolKeys {
  uint64_t Size = uint64_t{4} << 20;
  std::string Dir;
};
TSpoolKeys SpoolKeysOf(const TIniSnapshot& Ini);

// The listener's keys as the file gives them, read together at the start and
// at every reload.
struct TListenerKeys {
  int Port = kDefaultPort;
  std::string Bind;
  std::string Allow;
  std::string JobLog;
};
TListenerKeys ReadListenerKeys(const TIniSnapshot& Ini);

// What the listener's values mean; a value that cannot be used raises
// Exception with the message that says so.
// Bind: nothing for every IPv4 address; an IPv4-mapped address is that IPv4
// address.
std::optional<TNetAddress> ConfiguredBind(const std::string& Bind);
TAllowList ConfiguredAllow(const std::string& Allow);
// The job log named; the caller owns it.
TLogFile* OpenJobLog(const std::string& Name);

// IdleTimeOut's value in milliseconds: 1 to 4294967 seconds; anything else
// (0, negative, larger than the millisecond clock measures) gives 0, no
// idle limit.
uint32_t IdleLimitMillis(int Seconds);
// MaxJobSize's value: decimal digits with an optional suffix k, M or G (any
// case; 1024, 1024², 1024³). Nothing when the text is not of that form or
// the number does not fit in 64 bits.
std::optional<uint64_t> ParseJobSize(std::string_view Text);
