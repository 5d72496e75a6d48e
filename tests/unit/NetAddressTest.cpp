// Address literals, their text form and the allow-list, against the forms
// users write.
#include <gtest/gtest.h>

#include <string>

#include "platform/NetAddress.h"

namespace {

// One parse case: the text a user might write and the form ToString must give back.
struct AddressCase {
  const char* Text;
  const char* Canonical;  // nullptr: not an address
};

TEST(NetAddress, ParsesLiteralsAndWritesTheirCanonicalForm) {
  const AddressCase Cases[] = {
      {"192.0.2.10", "192.0.2.10"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8::0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1::", "1::"},
      {"1:0:0:2::3", "1:0:0:2::3"},
      {"::ffff:192.0.2.1", "::ffff:c000:201"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"", nullptr},
      {"localhost", nullptr},
      {"192.0.2", nullptr},
      {"192.0.2.256", nullptr},
      {"192.0.2.010", nullptr},
      {"192.0.2.1.", nullptr},
      {" 192.0.2.1", nullptr},
      {"192.0.2.1/24", nullptr},
      {":::", nullptr},
      {"1:::2", nullptr},
      {"1::2::3", nullptr},
      {":1::2", nullptr},
      {"1::2:", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7::8", nullptr},
      {"12345::", nullptr},
      {"g::", nullptr},
      {"fe80::1%eth0", nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"::1.2.3", nullptr},
  };
  for (const AddressCase& Case : Cases) {
    const auto Address = ParseAddress(Case.Text);
    if (Case.Canonical == nullptr) {
      EXPECT_FALSE(Address) << Case.Text;
      continue;
    }
    ASSERT_TRUE(Address) << Case.Text;
    EXPECT_EQ(Address->ToString(), Case.Canonical) << Case.Text;
    EXPECT_EQ(ParseAddress(Address->ToString()), Address) << Case.Text;
  }
  // A port after an IPv6 address goes in brackets so its colon is not read as part of the address;
  // Unmapped turns a mapped address back into plain IPv4, which prints with no brackets.
  EXPECT_EQ(AddressWithPort(*ParseAddress("::1"), 9100), "[::1]:9100");
  EXPECT_EQ(AddressWithPort(ParseAddress("::ffff:10.0.0.1")->Unmapped(), 80), "10.0.0.1:80");
}

struct AllowCase {
  const char* Peer;
  bool Allowed;
};

TEST(AllowList, MatchesAddressesAndPrefixesOfBothFamilies) {
  // One bad entry, the trailing 0x after /0, fails the whole list.
  const auto List = TAllowList::Parse("192.0.2.10, 10.1.2.3/16 2001:db8::/32,,\t::1 0.0.0.0/0x", nullptr);
  EXPECT_FALSE(List);
  std::string Bad;
  // Bad receives the offending entry as written, without the trailing space seen at 278.
  EXPECT_FALSE(TAllowList::Parse("10.0.0.0/33", &Bad));
  EXPECT_EQ(Bad, "10.0.0.0/33");
  EXPECT_FALSE(TAllowList::Parse("::/129 ", &Bad));
  EXPECT_EQ(Bad, "::/129");
  // A prefix length with a leading zero, or an empty one, is rejected, as octets with leading
  // zeros are.
  EXPECT_FALSE(TAllowList::Parse("10.0.0.0/08", &Bad));
  EXPECT_FALSE(TAllowList::Parse("10.0.0.0/", &Bad));
  // Separators alone give a valid list with no entries.
  EXPECT_TRUE(TAllowList::Parse(" , ")->Empty());

  // Commas, spaces, tabs and empty fields between commas all separate entries, giving five.
  const auto Allow = TAllowList::Parse("192.0.2.10, 10.1.2.3/16 2001:db8::/32,,\t::1 172.16.0.0/12");
  ASSERT_TRUE(Allow);
  EXPECT_EQ(Allow->Entries().size(), 5u);
  const AllowCase Cases[] = {
      {"192.0.2.10", true},     {"192.0.2.11", false},         {"10.1.0.0", true},
      {"10.1.255.255", true},   {"10.2.0.0", false},           {"172.31.255.255", true},
      {"172.32.0.0", false},    {"2001:db8:ffff::1", true},    {"2001:db9::", false},
      {"::1", true},            {"::2", false},                {"::ffff:192.0.2.10", true},
      {"::ffff:10.1.9.9", true}, {"::ffff:192.0.2.11", false}, {"::c000:20a", false},
  };
  // A mapped peer matches its IPv4 entry, but ::c000:20a, the same low 32 bits without ffff, does
  // not.
  for (const AllowCase& Case : Cases) EXPECT_EQ(Allow->Allows(*ParseAddress(Case.Peer)), Case.Allowed) << Case.Peer;

  // IPv4-mapped entries stand for the IPv4 addresses they map, as peers are
  // seen; a prefix shorter than the mapping stays IPv6.
  const auto Mapped = TAllowList::Parse("::ffff:127.0.0.1 ::ffff:10.1.0.0/112 ::ffff:0:0/95");
  ASSERT_TRUE(Mapped);
  const AllowCase MappedCases[] = {{"127.0.0.1", true},  {"127.0.0.2", false}, {"10.1.200.3", true},
                                   {"10.2.0.1", false},  {"::ffff:127.0.0.1", true}, {"::fffe:1:1", true}};
  for (const AllowCase& Case : MappedCases) {
    EXPECT_EQ(Mapped->Allows(*ParseAddress(Case.Peer)), Case.Allowed) << Case.Peer;
  }

  // A /0 entry allows every address of its family.
  const auto Everyone = TAllowList::Parse("0.0.0.0/0 ::/0");
  EXPECT_TRUE(Everyone->Allows(*ParseAddress("203.0.113.1")));
  EXPECT_TRUE(Everyone->Allows(*ParseAddress("fe80::1")));
}

}  // namespace
