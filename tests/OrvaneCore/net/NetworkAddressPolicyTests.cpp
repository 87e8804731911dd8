/*
 * Checks how hosts, addresses and URLs are sorted into public and non-public ones. The tests build
 * up from normalised host text and local names, through address parsing and ranges, to whole URLs,
 * where names that cannot be decided from their text go to a resolver passed in by the caller. A
 * fake resolver with a fixed table stands in for DNS and records what it was asked. Input that
 * cannot be read as a public host mostly counts as non-public, while the loopback check answers
 * false for it.
 */
#include <OrvaneCore/net/NetworkAddressPolicy.hpp>

#include <gtest/gtest.h>

#include <map>

namespace OrvaneCore {
namespace {

namespace P = NetworkAddressPolicy;

TEST(NetworkAddressPolicy, NormalisesHostText) {
  // Percent escapes are decoded first and the text is then cut at a remaining percent sign:
  // "[fe80::1%25en0]" becomes "fe80::1%en0" and then "fe80::1". Trailing dots go, however many
  // there are. Blanks and tabs are trimmed at the front, but a line feed at the end stays.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"LOCALHOST.", "localhost"},
      {"[fe80::1%25en0]", "fe80::1"},
      {" \tExample.COM..", "example.com"},
      {"[::1]", "::1"},
      {"%zz", ""},
      {"a%", "a"},
      {"...", ""},
      {"a%2Eb", "a.b"},
      {"host\n", "host\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(P::normalizedHost(in), out) << in;
  EXPECT_EQ(P::host("https://[::1]:8080/x"), "::1");
  EXPECT_EQ(P::host("https://User@Example.org./a?b"), "example.org");
  // A URL without a host gives no value at all, which differs from a host that normalises to an
  // empty string.
  EXPECT_EQ(P::host("file:///etc/passwd"), std::nullopt);
  EXPECT_EQ(P::host("mailto:a@b.c"), std::nullopt);
}

// A name with a single label counts as local, and so do certain endings. The ending has to close
// the name, so "lan.example.com" and "home.arpa.org" are not local.
TEST(NetworkAddressPolicy, LocalNames) {
  for (const char* name :
       {"localhost", "printer", "nas.home.arpa", "box.lan", "app.localhost", "mac.local", "db.internal"})
    EXPECT_TRUE(P::isLocalName(name)) << name;
  for (const char* name : {"example.com", "lan.example.com", "home.arpa.org"})
    EXPECT_FALSE(P::isLocalName(name)) << name;
}

TEST(NetworkAddressPolicy, HostTextAgainstTheNonPublicRanges) {
  const std::vector<std::pair<std::string, bool>> cases{
      // IPv4 ranges
      {"10.0.0.1", true},
      {"172.31.255.255", true},
      {"100.64.0.1", true},
      {"169.254.169.254", true},
      {"192.0.0.8", true},
      {"198.19.0.1", true},
      {"240.0.0.1", true},
      {"255.255.255.255", true},
      {"0.0.0.0", true},
      {"127.0.0.1", true},
      {"192.0.2.1", true},
      {"198.51.100.7", true},
      {"203.0.113.9", true},
      {"192.168.1.1", true},
      {"224.0.0.1", true},
      {"172.32.0.1", false},
      {"100.128.0.1", false},
      {"8.8.8.8", false},
      {"192.0.1.1", false},
      {"198.20.0.1", false},
      {"223.255.255.255", false},
      // numeric forms other than a plain dotted quad
      {"127.1", true},
      {"2130706433", true},
      {"0x7f000001", true},
      {"134744072", true},
      {"010.1.1.1", true},
      {"1.2.3", true},
      {"1.2.3.4.5", true},
      {"1.2.3.x", false},
      {"0x1.0x2.3.4.5", true},
      {"١٢.٣", true},
      // names
      {"localhost", true},
      {"printer", true},
      {"nas.home.arpa", true},
      {"example.com", false},
      {"", true},
      {"a..b", false},
      // IPv6
      {"::ffff:127.0.0.1", true},
      {"::ffff:8.8.8.8", false},
      {"64:ff9b::a00:1", true},
      {"64:ff9b::808:808", false},
      {"64:ff9b:1::808:808", true},
      {"2002:a00:1::", true},
      {"2002:808:808::", false},
      {"2001:db8::1", true},
      {"2001:0:1::1", true},
      {"fd00::1", true},
      {"fe80::1", true},
      {"ff02::1", true},
      {"::1", true},
      {"::", true},
      {"::8.8.8.8", true},
      {"2606:4700::1111", false},
      {"[2606:4700::1111]", false},
      {"4000::1", true},
      {"gg::1", true},
  };
  for (const auto& [host, nonPublic] : cases) EXPECT_EQ(P::isNonPublicHost(host), nonPublic) << host;
}

TEST(NetworkAddressPolicy, AddressBytes) {
  // The last part fills all bytes that remain, so "127.1" reads as 127.0.0.1. The parser accepts
  // such short forms although the host check above refuses them.
  EXPECT_EQ(P::parseAddress("127.1"), (P::Address{127, 0, 0, 1}));
  EXPECT_EQ(P::parseAddress("0x7f.0.0.1"), (P::Address{127, 0, 0, 1}));
  EXPECT_EQ(P::parseAddress("::1")->size(), 16u);
  EXPECT_EQ(P::parseAddress("example.com"), std::nullopt);
  // An address that has neither 4 nor 16 bytes matches no family and is treated as non-public.
  EXPECT_TRUE(P::isNonPublicAddress({}));
  EXPECT_TRUE(P::isNonPublicAddress({1, 2, 3}));
  EXPECT_FALSE(P::isNonPublicAddress({1, 1, 1, 1}));
}

TEST(NetworkAddressPolicy, URLsWithNamesAreJudgedByEveryResolvedAddress) {
  // The mixed entry has one public and one private address, and a single private one is enough to
  // make the URL non-public.
  const std::map<std::string, std::vector<P::Address>> zone{
      {"public.example", {{93, 184, 216, 34}}},
      {"mixed.example", {{93, 184, 216, 34}, {192, 168, 0, 10}}},
      {"v6.example", {*P::parseAddress("2606:4700::1111")}},
      {"empty.example", {}},
  };
  std::vector<std::string> asked;
  // Keeps two outcomes apart: no value for a name missing from the table, and an empty list for a
  // name without addresses. Both must lead to non-public.
  P::Resolver fake = [&](const std::string& host) -> std::optional<std::vector<P::Address>> {
    asked.push_back(host);
    auto it = zone.find(host);
    if (it == zone.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_FALSE(P::isNonPublicURL("https://public.example/page", fake));
  EXPECT_FALSE(P::isNonPublicURL("https://V6.Example./", fake));
  EXPECT_TRUE(P::isNonPublicURL("https://mixed.example/", fake));
  EXPECT_TRUE(P::isNonPublicURL("https://nowhere.example/", fake));
  EXPECT_TRUE(P::isNonPublicURL("https://empty.example/", fake));
  // Each name is asked once, in order and already normalised: "V6.Example." reaches the resolver
  // as "v6.example".
  EXPECT_EQ(asked, (std::vector<std::string>{"public.example", "v6.example", "mixed.example", "nowhere.example",
                                             "empty.example"}));
  // Emptied so that the final check sees only the calls made from here on.
  asked.clear();
  // Literals and local names are decided without resolving.
  EXPECT_FALSE(P::isNonPublicURL("https://8.8.8.8/", fake));
  EXPECT_TRUE(P::isNonPublicURL("http://10.0.0.1/", fake));
  EXPECT_TRUE(P::isNonPublicURL("http://router.lan/", fake));
  EXPECT_TRUE(P::isNonPublicURL("http://[::1]:8080/", fake));
  EXPECT_TRUE(P::isNonPublicURL("file:///etc/passwd", fake));
  EXPECT_TRUE(asked.empty());
}

TEST(NetworkAddressPolicy, SystemResolverReadsLiteralAddresses) {
  // Uses the system's resolver, but with literal addresses, so the test does not depend on a DNS
  // answer.
  auto v4 = P::resolvedAddresses("127.0.0.1");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->front(), (P::Address{127, 0, 0, 1}));
  auto v6 = P::resolvedAddresses("::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->front(), *P::parseAddress("::1"));
  EXPECT_TRUE(P::isNonPublicURL("http://127.0.0.1:1/", P::resolvedAddresses));
}

TEST(NetworkAddressPolicy, Loopback) {
  for (const char* url : {"http://[::1]:9/", "http://app.localhost/", "http://LOCALHOST./", "http://127.9.9.9/",
                          "http://[::ffff:127.0.0.1]/", "http://127.1/"})
    EXPECT_TRUE(P::isLoopback(url)) << url;
  // A private address is not loopback. Text without a host gives false here, whereas
  // isNonPublicURL gives true for a URL that has none.
  for (const char* url : {"http://10.0.0.1/", "http://example.com/", "http://[::2]/", "http:///x", "nonsense"})
    EXPECT_FALSE(P::isLoopback(url)) << url;
}

}  // namespace
}  // namespace OrvaneCore
