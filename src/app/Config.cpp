/*
 * Turns the raw configuration values into settings. The listener's four keys are read together
 * from one snapshot. Bind and Allow are checked, and a bad value raises Exception with a message
 * that names the key and the text. The queue and spool readers keep each struct default when a
 * value is zero or cannot be used. ParseJobSize and IdleLimitMillis do the numeric checks for
 * both.
 */
#include "app/Config.h"

#include "platform/Exceptions.h"

TListenerKeys ReadListenerKeys(const TIniSnapshot& Ini) {
  return {Ini.ReadInteger(kSection, kKeyPort, kDefaultPort), Ini.ReadString(kSection, kKeyBind, ""),
          Ini.ReadString(kSection, kKeyAllow, ""), Ini.ReadString(kSection, kKeyJobLog, "")};
}

std::optional<TNetAddress> ConfiguredBind(const std::string& Bind) {
  if (Bind.empty()) return std::nullopt;
  const std::optional<TNetAddress> Address = ParseAddress(Bind);
  if (!Address) throw Exception("Bind \"" + Bind + "\" is not an IPv4 or IPv6 address");
  return Address->Unmapped();
}

TAllowList ConfiguredAllow(const std::string& Allow) {
  std::string BadEntry;
  const std::optional<TAllowList> List = TAllowList::Parse(Allow, &BadEntry);
  if (!List) throw Exception("Allow \"" + Allow + "\": \"" + BadEntry + "\" is not an address or a prefix");
  return *List;
}

TLogFile* OpenJobLog(const std::string& Name) {
  try {
    // The caller takes ownership through release. Any Exception is thrown again with the key and
    // the name in front of its message.
    return OpenLogFile(Name).release();
  } catch (const Exception& E) {
    throw Exception("JobLog \"" + Name + "\" cannot be opened: " + E.Message());
  }
}

TQueueLimits QueueLimitsOf(const TIniSnapshot& Ini) {
  TQueueLimits Limits;
  // Zero, negative or missing QueueJobs keeps the default of 100.
  if (const int Jobs = Ini.ReadInteger(kSection, kKeyQueueJobs, 0); Jobs > 0) Limits.Jobs = static_cast<size_t>(Jobs);
  if (const uint64_t Bytes = ParseJobSize(Ini.ReadString(kSection, kKeyQueueSize, "")).value_or(0); Bytes > 0)
    Limits.Bytes = Bytes;
  // For example, StallTime=5 gives 5000. Zero, negative or over 4294967 gives 0, which keeps the
  // default 30000.
  if (const uint32_t Stall = IdleLimitMillis(Ini.ReadInteger(kSection, kKeyStallTime, 0)); Stall > 0)
    Limits.StallMillis = Stall;
  return Limits;
}

TSpoolKeys SpoolKeysOf(const TIniSnapshot& Ini) {
  TSpoolKeys Keys;
  if (const uint64_t Size = ParseJobSize(Ini.ReadString(kSection, kKeySpoolSize, "")).value_or(0); Size > 0)
    Keys.Size = Size;
  Keys.Dir = Ini.ReadString(kSection, kKeySpoolDir, "");
  return Keys;
}

uint32_t IdleLimitMillis(int Seconds) {
  // 4294967 * 1000 = 4294967000 still fits below 2^32 - 1. 4294968 would wrap, so it is refused.
  constexpr int kLongest = 4294967;  // seconds the 32-bit millisecond clock measures
  return Seconds > 0 && Seconds <= kLongest ? static_cast<uint32_t>(Seconds) * 1000u : 0u;
}

std::optional<uint64_t> ParseJobSize(std::string_view Text) {
  uint64_t Unit = 1;
  if (!Text.empty()) {
    switch (Text.back()) {
      case 'k':
      case 'K': Unit = uint64_t{1} << 10; break;
      case 'm':
      case 'M': Unit = uint64_t{1} << 20; break;
      case 'g':
      case 'G': Unit = uint64_t{1} << 30; break;
      default: break;
    }
    // Only a recognised suffix is cut off. "12x" keeps its 'x' and fails the digit check, and a
    // lone "k" is left empty and gives nothing.
    if (Unit != 1) Text.remove_suffix(1);
  }
  if (Text.empty()) return std::nullopt;
  uint64_t Value = 0;
  for (const char C : Text) {
    if (C < '0' || C > '9') return std::nullopt;
    const uint64_t Digit = static_cast<uint64_t>(C - '0');
    // Checked before the multiply, so Value * 10 + Digit never exceeds UINT64_MAX.
    if (Value > (UINT64_MAX - Digit) / 10) return std::nullopt;
    Value = Value * 10 + Digit;
  }
  // For example, "2M" gives 2 * 1048576 = 2097152. A count that would overflow once scaled gives
  // nothing.
  if (Value > UINT64_MAX / Unit) return std::nullopt;
  return Value * Unit;
}

