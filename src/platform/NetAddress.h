// Internet addresses as the program handles them: read from text, written as
// text, and matched against an allow-list of addresses and prefixes. Plain
// computation on bytes: no system call, so every build and the fuzzers share
// it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An IPv4 or IPv6 address, in network byte order. An IPv4 address uses the
// first four bytes; the rest stay zero.
struct TNetAddress {
  bool V6 = false;
  std::array<uint8_t, 16> Bytes{};

  // The IPv4 address that an IPv4-mapped IPv6 address (::ffff:a.b.c.d)
  // stands for; any other address as it is.
  TNetAddress Unmapped() const;
  // The wildcard of its family: 0.0.0.0 or ::.
  bool IsAny() const;
  // Dotted decimal for IPv4; for IPv6 the canonical text form: lower case,
  // no leading zeros, the longest run of two or more zero groups as "::".
  std::string ToString() const;

  bool operator==(const TNetAddress&) const = default;
};

// "a.b.c.d:port" for IPv4, "[v6]:port" for IPv6.
std::string AddressWithPort(const TNetAddress& Address, int Port);

// An address literal: a dotted quad of four decimal numbers 0..255 without
// leading zeros, or an IPv6 address in any of its text forms (hexadecimal
// groups, one "::", a dotted quad in the last 32 bits). Nothing else: no
// names, no zone, no blanks. Nothing when the text is not one.
std::optional<TNetAddress> ParseAddress(std::string_view Text);

// An address and how many of its leading bits count.
struct TAddressPrefix {
  TNetAddress Base;  // its bits past the prefix are zero
  int Length = 0;    // 0..32 for IPv4, 0..128 for IPv6
  bool Contains(const TNetAddress& Address) const;
};

// A list of addresses and prefixes ("192.0.2.10, 10.1.0.0/16 2001:db8::/32"),
// entries separated by commas, spaces or tabs. Bits set past a prefix's
// length are ignored ("10.1.2.3/16" is 10.1.0.0/16).
class TAllowList {
 public:
  // The list in Text; nothing when an entry is not an address or a prefix,
  // and then BadEntry (when given) holds that entry.
  static std::optional<TAllowList> Parse(std::string_view Text, std::string* BadEntry = nullptr);

  // No entry at all: the text was empty or blank.
  bool Empty() const { return FEntries.empty(); }
  const std::vector<TAddressPrefix>& Entries() const { return FEntries; }

  // Whether Peer matches an entry. An IPv4-mapped IPv6 peer matches as the
  // IPv4 address it stands for (and as itself).
  bool Allows(const TNetAddress& Peer) const;

 private:
  std::vector<TAddressPrefix> FEntries;
};
