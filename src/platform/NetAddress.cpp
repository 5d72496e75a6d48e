/*
 * Parses dotted IPv4 and textual IPv6 addresses into TNetAddress bytes and prints them back,
 * shortening IPv6 by its longest run of zero groups. TAllowList::Parse turns separated entries
 * into prefixes with the bits past each length cleared, which TAddressPrefix::Contains depends on.
 * Allows tries each peer both as given and unmapped from an IPv4-mapped IPv6 address.
 */
#include "platform/NetAddress.h"

#include <cstdio>

#include "platform/HexDigit.h"

namespace {

// The first twelve bytes of an IPv4-mapped IPv6 address, ::ffff:a.b.c.d.
constexpr std::array<uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool IsDigit(char C) { return C >= '0' && C <= '9'; }

// A decimal number without leading zeros, at most Max; nothing otherwise.
std::optional<int> ParseDecimal(std::string_view Text, int Max) {
  // At most three digits covers both octets (up to 255) and prefix lengths (up to 128); "0" passes
  // but "01" does not.
  if (Text.empty() || Text.size() > 3 || (Text.size() > 1 && Text[0] == '0')) return std::nullopt;
  int Value = 0;
  for (char C : Text) {
    if (!IsDigit(C)) return std::nullopt;
    Value = Value * 10 + (C - '0');
  }
  if (Value > Max) return std::nullopt;
  return Value;
}

bool ParseQuad(std::string_view Text, uint8_t* Out) {
  for (int Part = 0; Part < 4; ++Part) {
    const size_t Dot = Text.find('.');
    // The first three parts must end in a dot and the last must not: "1.2.3" and "1.2.3.4.5" both
    // fail.
    if ((Part < 3) != (Dot != std::string_view::npos)) return false;
    const std::optional<int> Value = ParseDecimal(Text.substr(0, Dot), 255);
    if (!Value) return false;
    Out[Part] = static_cast<uint8_t>(*Value);
    if (Part < 3) Text.remove_prefix(Dot + 1);
  }
  return true;
}

// Groups before a "::" go into Head and the ones after it into Tail, and zeros fill the gap:
// "fe80::1" gives Head fe80 and Tail 1, written at group 7.
bool ParseV6(std::string_view Text, std::array<uint8_t, 16>& Out) {
  // The groups before and after a "::", each as 16-bit values.
  uint16_t Head[8], Tail[8];
  int HeadCount = 0, TailCount = 0;
  bool Gap = false;
  if (Text.starts_with("::")) {
    Gap = true;
    Text.remove_prefix(2);
  } else if (Text.starts_with(":")) {
    return false;
  }
  uint8_t Quad[4];
  bool HasQuad = false;
  while (!Text.empty()) {
    const size_t Colon = Text.find(':');
    const std::string_view Group = Text.substr(0, Colon);
    const int Used = HeadCount + TailCount;
    if (Colon == std::string_view::npos && Group.find('.') != std::string_view::npos) {
      // A dotted quad ends the address and takes two groups.
      if (Used > (Gap ? 5 : 6) || !ParseQuad(Group, Quad)) return false;
      HasQuad = true;
      break;
    }
    // Used below 8 keeps the indexes into Head and Tail in bounds.
    if (Group.empty() || Group.size() > 4 || Used >= 8) return false;
    uint16_t Value = 0;
    for (char C : Group) {
      const int Digit = HexDigit(C);
      if (Digit < 0) return false;
      Value = static_cast<uint16_t>(Value * 16 + Digit);
    }
    (Gap ? Tail[TailCount++] : Head[HeadCount++]) = Value;
    if (Colon == std::string_view::npos) break;
    Text.remove_prefix(Colon + 1);
    if (Text.starts_with(":")) {
      if (Gap) return false;  // a second "::"
      Gap = true;
      Text.remove_prefix(1);
    } else if (Text.empty()) {
      return false;  // a single ":" at the end
    }
  }
  const int Groups = HeadCount + TailCount + (HasQuad ? 2 : 0);
  // A "::" must stand for at least one zero group, so at most seven written; without one, exactly
  // eight.
  if (Gap ? Groups > 7 : Groups != 8) return false;
  Out.fill(0);
  for (int I = 0; I < HeadCount; ++I) {
    Out[2 * I] = static_cast<uint8_t>(Head[I] >> 8);
    Out[2 * I + 1] = static_cast<uint8_t>(Head[I]);
  }
  const int TailStart = 8 - TailCount - (HasQuad ? 2 : 0);
  for (int I = 0; I < TailCount; ++I) {
    Out[2 * (TailStart + I)] = static_cast<uint8_t>(Tail[I] >> 8);
    Out[2 * (TailStart + I) + 1] = static_cast<uint8_t>(Tail[I]);
  }
  if (HasQuad) {
    for (int I = 0; I < 4; ++I) Out[12 + I] = Quad[I];
  }
  return true;
}

}  // namespace

TNetAddress TNetAddress::Unmapped() const {
  // Only ::ffff:a.b.c.d becomes a.b.c.d, built like ParseAddress's IPv4 result; any other address
  // comes back as it is.
  if (!V6) return *this;
  for (size_t I = 0; I < kMappedPrefix.size(); ++I) {
    if (Bytes[I] != kMappedPrefix[I]) return *this;
  }
  TNetAddress Out;
  for (int I = 0; I < 4; ++I) Out.Bytes[I] = Bytes[12 + I];
  return Out;
}

bool TNetAddress::IsAny() const {
  for (uint8_t B : Bytes) {
    if (B != 0) return false;
  }
  return true;
}

std::string TNetAddress::ToString() const {
  char Text[64];
  if (!V6) {
    std::snprintf(Text, sizeof Text, "%u.%u.%u.%u", Bytes[0], Bytes[1], Bytes[2], Bytes[3]);
    return Text;
  }
  uint16_t Groups[8];
  for (int I = 0; I < 8; ++I) Groups[I] = static_cast<uint16_t>(Bytes[2 * I] << 8 | Bytes[2 * I + 1]);
  // Starting at 1 with a strict test compresses only runs of two or more zero groups, and the
  // first of equal runs: 2001:db8:0:0:1:0:0:1 prints as 2001:db8::1:0:0:1.
  int BestStart = -1, BestLength = 1;
  for (int I = 0; I < 8;) {
    if (Groups[I] != 0) {
      ++I;
      continue;
    }
    int J = I;
    while (J < 8 && Groups[J] == 0) ++J;
    if (J - I > BestLength) {
      BestStart = I;
      BestLength = J - I;
    }
    I = J;
  }
  std::string Out;
  for (int I = 0; I < 8; ++I) {
    if (I == BestStart) {
      Out += "::";
      I += BestLength - 1;
      continue;
    }
    // No colon is added after "::", so all zeros print as "::".
    if (!Out.empty() && Out.back() != ':') Out += ':';
    std::snprintf(Text, sizeof Text, "%x", Groups[I]);
    Out += Text;
  }
  return Out;
}

std::string AddressWithPort(const TNetAddress& Address, int Port) {
  const std::string Text = Address.ToString();
  return (Address.V6 ? "[" + Text + "]" : Text) + ":" + std::to_string(Port);
}

std::optional<TNetAddress> ParseAddress(std::string_view Text) {
  TNetAddress Out;
  // Any colon makes the text IPv6.
  if (Text.find(':') == std::string_view::npos) {
    if (!ParseQuad(Text, Out.Bytes.data())) return std::nullopt;
    return Out;
  }
  Out.V6 = true;
  if (!ParseV6(Text, Out.Bytes)) return std::nullopt;
  return Out;
}

bool TAddressPrefix::Contains(const TNetAddress& Address) const {
  if (Address.V6 != Base.V6) return false;
  // Whole bytes first, then the top Length % 8 bits of the next byte: for /20, Full is 2 and the
  // mask 0xF0.
  const int Full = Length / 8;
  for (int I = 0; I < Full; ++I) {
    if (Address.Bytes[I] != Base.Bytes[I]) return false;
  }
  if (Length % 8 == 0) return true;
  const uint8_t Mask = static_cast<uint8_t>(0xFF << (8 - Length % 8));
  return (Address.Bytes[Full] & Mask) == Base.Bytes[Full];
}

std::optional<TAllowList> TAllowList::Parse(std::string_view Text, std::string* BadEntry) {
  TAllowList List;
  // Runs of commas, spaces and tabs are skipped, so empty entries never form.
  auto IsSeparator = [](char C) { return C == ',' || C == ' ' || C == '\t'; };
  while (!Text.empty()) {
    if (IsSeparator(Text.front())) {
      Text.remove_prefix(1);
      continue;
    }
    size_t End = 0;
    while (End < Text.size() && !IsSeparator(Text[End])) ++End;
    const std::string_view Entry = Text.substr(0, End);
    Text.remove_prefix(End);
    const size_t Slash = Entry.find('/');
    std::optional<TNetAddress> Address = ParseAddress(Entry.substr(0, Slash));
    std::optional<int> Length;
    // No "/" means a single host, /32 or /128; a bad address or length ("/024", "/33" on IPv4)
    // fails the whole list and names the entry.
    if (Address) Length = Slash == std::string_view::npos ? (Address->V6 ? 128 : 32)
                                                          : ParseDecimal(Entry.substr(Slash + 1), Address->V6 ? 128 : 32);
    if (!Length) {
      if (BadEntry != nullptr) *BadEntry = std::string(Entry);
      return std::nullopt;
    }
    // An IPv4-mapped entry stands for the IPv4 addresses it maps, which is
    // how such peers are seen.
    if (Address->V6 && *Length >= 96 && !Address->Unmapped().V6) {
      Address = Address->Unmapped();
      *Length -= 96;
    }
    TAddressPrefix Prefix{*Address, *Length};
    // Only the prefix's bits count.
    for (int Bit = *Length; Bit < 128; ++Bit) Prefix.Base.Bytes[Bit / 8] &= static_cast<uint8_t>(~(0x80 >> (Bit % 8)));
    List.FEntries.push_back(Prefix);
  }
  return List;
}

bool TAllowList::Allows(const TNetAddress& Peer) const {
  // An empty list allows nothing; the unmapped form lets an IPv4 entry match a peer seen as
  // ::ffff:a.b.c.d.
  const TNetAddress Address = Peer.Unmapped();
  for (const TAddressPrefix& Entry : FEntries) {
    if (Entry.Contains(Address) || Entry.Contains(Peer)) return true;
  }
  return false;
}
