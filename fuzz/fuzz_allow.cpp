// The address parser and the allow-list with any bytes, against the system's
// own reading of address literals (inet_pton) and against the list's rules.
//
// Input: the text of an Allow value; its last 16 bytes also serve as a peer
// address, IPv6 when the first of them is odd, else IPv4 in its first four.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "platform/NetAddress.h"

namespace {

// inet_pton's reading of one literal; nothing when it refuses it.
std::optional<TNetAddress> SystemParse(std::string_view Text) {
  const std::string Z(Text);
  if (Z.size() != std::strlen(Z.c_str())) return std::nullopt;  // a zero byte inside
  TNetAddress Out;
  if (inet_pton(AF_INET, Z.c_str(), Out.Bytes.data()) == 1) return Out;
  Out.V6 = true;
  if (inet_pton(AF_INET6, Z.c_str(), Out.Bytes.data()) == 1) return Out;
  return std::nullopt;
}

// Whether Prefix covers Peer, bit by bit.
bool Covers(const TAddressPrefix& Prefix, const TNetAddress& Peer) {
  if (Prefix.Base.V6 != Peer.V6) return false;
  for (int Bit = 0; Bit < Prefix.Length; ++Bit) {
    const uint8_t Mask = static_cast<uint8_t>(0x80 >> (Bit % 8));
    if ((Prefix.Base.Bytes[Bit / 8] & Mask) != (Peer.Bytes[Bit / 8] & Mask)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string_view Text(reinterpret_cast<const char*>(Data), Size);

  // One literal: the same verdict and the same bytes as the system's, and
  // the text form reads back as the same address.
  const std::optional<TNetAddress> Mine = ParseAddress(Text);
  const std::optional<TNetAddress> System = SystemParse(Text);
  FUZZ_CHECK(Mine.has_value() == System.has_value(), "verdict differs from inet_pton on \"" + std::string(Text) + "\"");
  if (Mine) {
    FUZZ_CHECK(*Mine == *System, "bytes differ from inet_pton");
    FUZZ_CHECK(ParseAddress(Mine->ToString()) == Mine, "text form does not read back: " + Mine->ToString());
    char Canonical[INET6_ADDRSTRLEN];
    if (Mine->V6 && Mine->Unmapped().V6) {
      inet_ntop(AF_INET6, Mine->Bytes.data(), Canonical, sizeof Canonical);
      // glibc writes an embedded IPv4 form for the old compatible addresses;
      // the program writes hexadecimal groups throughout.
      if (std::strchr(Canonical, '.') == nullptr) {
        FUZZ_CHECK(Mine->ToString() == Canonical, "text form " + Mine->ToString() + " is not " + Canonical);
      }
    }
  }

  // The list: an entry accepted only when it is a literal with a prefix
  // length in range; a peer allowed exactly when an entry covers it or its
  // IPv4 form.
  std::string Bad;
  const std::optional<TAllowList> List = TAllowList::Parse(Text, &Bad);
  if (!List) {
    FUZZ_CHECK(!Bad.empty() && Text.find(Bad) != std::string_view::npos, "the bad entry is not in the text");
    return 0;
  }
  for (const TAddressPrefix& Entry : List->Entries()) {
    FUZZ_CHECK(Entry.Length >= 0 && Entry.Length <= (Entry.Base.V6 ? 128 : 32), "prefix length out of range");
    FUZZ_CHECK(Entry.Contains(Entry.Base), "an entry does not contain its own base");
  }
  if (Size < 16) return 0;
  TNetAddress Peer;
  Peer.V6 = (Data[Size - 16] & 1) != 0;
  std::memcpy(Peer.Bytes.data(), Data + Size - 16, Peer.V6 ? 16 : 4);
  bool Expected = false;
  for (const TAddressPrefix& Entry : List->Entries()) {
    Expected = Expected || Covers(Entry, Peer) || Covers(Entry, Peer.Unmapped());
  }
  FUZZ_CHECK(List->Allows(Peer) == Expected, "allow-list verdict differs for " + Peer.ToString());
  return 0;
}
