/*
 * Checks how API keys are made, presented, matched and stored, how request rates are limited, and
 * how request headers and client addresses are judged. A key's record carries its hash and first
 * characters, so the authentication tests build records from known keys and expect the matching
 * record's ID back. The limiter tests supply the time themselves, so each wait can be worked out
 * exactly without sleeping. The guards and address texts are checked as plain input and output
 * pairs.
 */
#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/core/RequestLogEntry.hpp>
#include <APIServerKit/keys/APIKeyStore.hpp>
#include <APIServerKit/keys/Authenticator.hpp>
#include <APIServerKit/middleware/RateLimiter.hpp>
#include <APIServerKit/middleware/RequestGuards.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>

#include "support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace APIServerKit;

// True when `text` is `prefix` followed by exactly `count` characters of `digits`.
inline bool keyMatchesDigits(std::string_view text, std::string_view prefix, std::size_t count,
                             std::string_view digits) {
  // The length check makes `count` exact: "orvane-" with 48 digits must be 55 characters long. An
  // empty prefix checks the whole text.
  if (!text.starts_with(prefix) || text.size() != prefix.size() + count) return false;
  return text.substr(prefix.size()).find_first_not_of(digits) == std::string_view::npos;
}
using namespace std::chrono_literals;

namespace {

// The ID doubles as the name, and the display prefix is the same for every record, so the tests
// can tell records apart only through the ID and the hash.
APIKeyRecord recordFor(const std::string& id, const std::string& key) {
  APIKeyRecord r;
  r.id = id;
  r.name = id;
  r.hash = APIKeyStore::hashKey(key);
  r.prefix = "orvane-0000";
  return r;
}

}  // namespace

TEST(APIKeys, GeneratedKeyHasItsFormPrefixAndHash) {
  auto [record, key] = APIKeyStore::generate("laptop");
  EXPECT_TRUE(keyMatchesDigits(key, "orvane-", 48, "0123456789abcdef")) << key;
  // Eleven characters are the seven of "orvane-" plus the first four digits of the key, enough to
  // recognise a key in a list without revealing it.
  EXPECT_EQ(record.prefix, key.substr(0, 11));
  EXPECT_EQ(record.hash, APIKeyStore::hashKey(key));
  EXPECT_TRUE(keyMatchesDigits(record.hash, "", 64, "0123456789abcdef"));
  EXPECT_TRUE(keyMatchesDigits(record.id, "", 36, "0123456789ABCDEF-"));
  EXPECT_EQ(record.id[8], '-');
  EXPECT_EQ(record.name, "laptop");
  EXPECT_FALSE(record.lastUsedAt);
  auto [other, otherKey] = APIKeyStore::generate("laptop");
  EXPECT_NE(key, otherKey);
  EXPECT_NE(record.id, other.id);
  // This is the published SHA-256 digest of "abc". It pins the algorithm and the lowercase form; a
  // change to either would leave already stored hashes unmatched or differently written.
  EXPECT_EQ(APIKeyStore::hashKey("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
}

TEST(APIKeys, PresentedKeyTable) {
  struct Case {
    http::Headers headers;
    // No value means that no key was presented, which later yields another message than a wrong
    // key does.
    std::optional<std::string> key;
  };
  // A usable bearer key wins over x-api-key, even when both are sent. Another scheme, or a bearer
  // value that is blank after trimming, falls through to x-api-key. Trimming also covers the
  // no-break space (bytes C2 A0) and the tab. That literal is split because "abc" are hex digits
  // and would otherwise be read as part of the \xA0 escape.
  const std::vector<Case> cases = {
      {{{"Authorization", "Bearer abc"}}, "abc"},
      {{{"authorization", "bearer abc"}}, "abc"},
      {{{"Authorization", "  Bearer    abc   "}}, "abc"},
      {{{"Authorization", "Bearer\tabc"}}, std::nullopt},  // the scheme ends at a space only
      {{{"Authorization",
         "Bearer \xC2\xA0"
         "abc\t"}},
       "abc"},
      {{{"Authorization", "Basic dXNlcg=="}, {"x-api-key", " k2 "}}, "k2"},
      {{{"Authorization", "Bearer good"}, {"x-api-key", "wrong"}}, "good"},
      {{{"Authorization", "Bearer"}}, std::nullopt},
      {{{"Authorization", "Bearer "}, {"X-API-Key", "k3"}}, "k3"},
      {{{"Authorization", "Bearer    "}}, std::nullopt},
      {{{"x-api-key", "   "}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The rows have no names, so a failure prints the headers it was given.
    std::string shown;
    for (const auto& [n, v] : c.headers) shown += n + ": " + v + " | ";
    EXPECT_EQ(Authenticator::presentedKey(c.headers), c.key) << shown;
  }
}

TEST(APIKeys, AuthenticateRequiredAndNotRequired) {
  Authenticator a{{recordFor("A", "key-a"), recordFor("B", "key-b")}, true};
  using O = Authenticator::Outcome;
  // The match is the second record, so the search must go past a record that doesn't fit.
  EXPECT_EQ(a.authenticate({{"x-api-key", "key-b"}}), O::allowed("B"));
  EXPECT_EQ(a.authenticate({{"x-api-key", "nope"}}), O::denied("Invalid API key."));
  EXPECT_EQ(a.authenticate({}),
            O::denied("Missing API key. Send it as \"Authorization: Bearer <key>\" or \"x-api-key: <key>\"."));

  // With keys optional, a wrong key is let through without an ID, just like no key at all. A right
  // key still reports its ID, so the request can be attributed.
  a.required = false;
  EXPECT_EQ(a.authenticate({{"x-api-key", "nope"}}), O::allowed());
  EXPECT_EQ(a.authenticate({}), O::allowed());
  EXPECT_EQ(a.authenticate({{"Authorization", "Bearer key-a"}}), O::allowed("A"));

  // An empty key list doesn't switch the check off: while a key is required, any key sent is
  // refused.
  Authenticator empty{{}, true};
  EXPECT_EQ(empty.authenticate({{"x-api-key", "any"}}), O::denied("Invalid API key."));
}

TEST(APIKeys, SameHashTwiceReportsTheLaterAndBrokenHashesNeverMatch) {
  Authenticator a{{recordFor("first", "k"), recordFor("second", "k")}, true};
  EXPECT_EQ(a.authenticate({{"x-api-key", "k"}}).keyID, "second");

  auto broken = recordFor("broken", "k");
  // 'g' is not a hex digit, so this hash can't be decoded, although its length is still right.
  broken.hash[10] = 'g';
  auto upper = recordFor("upper", "k");
  // The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  for (auto& c : upper.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto odd = recordFor("odd", "k");
  odd.hash += "a";  // a lone digit at the end is ignored
  EXPECT_EQ((Authenticator{{broken}, true}.authenticate({{"x-api-key", "k"}}).kind),
            Authenticator::Outcome::Kind::denied);
  // The undecodable record is passed over without ending the search, and uppercase digits stand
  // for the same bytes as lowercase ones.
  EXPECT_EQ((Authenticator{{broken, upper}, true}.authenticate({{"x-api-key", "k"}}).keyID), "upper");
  EXPECT_EQ((Authenticator{{odd}, true}.authenticate({{"x-api-key", "k"}}).keyID), "odd");
}

TEST(APIKeys, ListRoundTripsThroughTheSecretStore) {
  TestSupport::TempDirectory dir;
  ::setenv("ORVANE_SECRET_STORE", "file", 1);
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  APIKeyStore store;
  store.keychain = OrvaneCore::Keychain{"com.brisvale.orvane.tests"};
  // A store that was never written gives an empty list, not an error.
  EXPECT_TRUE(store.load().empty());

  auto [first, k1] = APIKeyStore::generate("one");
  auto [second, k2] = APIKeyStore::generate("two");
  first.createdAt += 123456789ns;  // fractions of a second are not stored
  second.lastUsedAt = second.createdAt + 1500ms;
  store.save({second, first});
  auto stored = store.keychain.readString(store.account);
  ASSERT_TRUE(stored);
  // The stored text must not contain the key itself; a lost key therefore can't be read back from
  // here.
  EXPECT_EQ(stored->find(k1), std::string::npos);
  EXPECT_NE(stored->find("\"created_at\""), std::string::npos);
  EXPECT_NE(stored->find("\"last_used_at\""), std::string::npos);

  auto loaded = store.load();
  ASSERT_EQ(loaded.size(), 2u);
  // Rounds down to the whole second, which is the precision that survives storage: 1500 ms after a
  // whole second comes back as 1 s after it.
  auto whole = [](OrvaneCore::Date d) { return std::chrono::floor<std::chrono::seconds>(d); };
  // The list was saved as second, first, and loading must keep that order.
  EXPECT_EQ(loaded[0].id, second.id);
  EXPECT_EQ(loaded[0].lastUsedAt, whole(*second.lastUsedAt));
  EXPECT_EQ(loaded[1].createdAt, whole(first.createdAt));
  EXPECT_EQ(loaded[1].hash, first.hash);

  // One entry without its required fields fails the whole load, so a damaged list isn't mistaken
  // for a shorter or empty one.
  store.keychain.writeString(std::string("[{\"id\":\"x\"}]"), store.account);
  EXPECT_THROW(store.load(), OrvaneCore::DecodingError);

  // Saving an empty list leaves no stored item behind, and loading then behaves as it did before
  // the first save.
  store.save({});
  EXPECT_FALSE(store.keychain.read(store.account));
  EXPECT_TRUE(store.load().empty());
  ::unsetenv("ORVANE_SECRET_STORE");
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(RateLimiter, DelaysAreMeasuredFromTheRightEntryAndNeverZero) {
  RateLimiter limiter;
  const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  // A limit of 0 means unlimited: the request is admitted and nothing is recorded for the key.
  EXPECT_FALSE(limiter.admit("ip:a", 0, t0));
  EXPECT_EQ(limiter.keyCount(), 0u);

  for (int i = 0; i < 3; ++i) EXPECT_FALSE(limiter.admit("ip:a", 3, t0 + std::chrono::seconds(i)));
  // An empty result means admitted, a number is the wait in seconds. The oldest of the entries at
  // 0, 1 and 2 s leaves the 60 s window at 60 s, so at 10 s the wait is 50.
  EXPECT_EQ(limiter.admit("ip:a", 3, t0 + 10s), 50);
  EXPECT_EQ(limiter.admit("ip:a", 3, t0 + 59900ms), 1);  // 0.1 s before the oldest expires
  EXPECT_FALSE(limiter.admit("ip:a", 3, t0 + 60s));      // exactly at the cutoff: gone

  // A lowered limit: 5 entries at 0..4 s, limit 2 → position 3 (the entry at 3 s).
  for (int i = 0; i < 5; ++i) limiter.admit("ip:b", 5, t0 + std::chrono::seconds(i));
  // Only one entry may remain for a new one to fit under a limit of 2, so those at 0 to 3 s must
  // expire first: 63 - 10 = 53.
  EXPECT_EQ(limiter.admit("ip:b", 2, t0 + 10s), 53);
  // Refusals do not extend the refusal.
  EXPECT_EQ(limiter.admit("ip:b", 5, t0 + 20s), 40);
  // Only the entries at 1 to 4 s are left, one below the limit. Had the refusals at 10 s and 20 s
  // been recorded, this call would be refused too.
  EXPECT_FALSE(limiter.admit("ip:b", 5, t0 + 60s + 1ms));
}

TEST(RateLimiter, PrunesAtTwoThousandKeys) {
  RateLimiter limiter;
  const auto t0 = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  // Each key gets one entry, a millisecond after the previous key's, so k0 is clearly the one idle
  // the longest.
  for (int i = 0; i < 2000; ++i) limiter.admit("k" + std::to_string(i), 5, t0 + std::chrono::milliseconds(i));
  limiter.admit("new-1", 5, t0 + 10s);  // none idle: only the key with the oldest newest entry goes
  EXPECT_EQ(limiter.keyCount(), 2000u);
  EXPECT_FALSE(limiter.contains("k0"));
  EXPECT_TRUE(limiter.contains("k1"));
  limiter.admit("k5", 5, t0 + 65s);  // an existing key: no pruning
  EXPECT_EQ(limiter.keyCount(), 2000u);
  // The window now starts at 6 s. The 1998 keys last seen before 2 s are dropped; new-1 (10 s) and
  // k5 (65 s) stay, and new-2 makes three.
  limiter.admit("new-2", 5, t0 + 66s);  // keys idle for the whole window go first
  EXPECT_EQ(limiter.keyCount(), 3u);
  EXPECT_TRUE(limiter.contains("new-1") && limiter.contains("k5") && limiter.contains("new-2"));
}

TEST(RateLimiter, AuthFailureLimitTurns401Into429) {
  auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  // The clock captures `now` by reference, so changing the variable below moves the limiter's
  // time.
  RateLimiter failures([&] { return now; });
  for (int i = 0; i < 30; ++i) {
    auto e = AuthFailureLimit::error("Invalid API key.", "10.0.0.1", failures);
    ASSERT_EQ(e, APIError::unauthorized("Invalid API key."));
  }
  now += 15s;
  // The thirty failures all happened at the same instant and filled the limit. 15 s later they
  // need another 60 - 15 = 45 s, given both in the message and as a value.
  auto e = AuthFailureLimit::error("Invalid API key.", "10.0.0.1", failures);
  EXPECT_EQ(e, APIError::rateLimited(
                   "Too many requests with a missing or wrong API key from this address. Try again in 45 s.", 45));
  EXPECT_EQ(AuthFailureLimit::error("x", "10.0.0.2", failures).status, 401u);
}

TEST(RequestGuards, HostTable) {
  for (const char* host : {"localhost", "LOCALHOST:1234", "127.0.0.1:8080", "127.0.0.1", "[::1]", "[::1]:1234"})
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  // IPv6 needs its brackets, and a colon must be followed by digits alone. Names are compared
  // whole, so a trailing dot is refused as well.
  for (const char* host : {"192.168.1.20", "127.0.0.2", "localhost.", "::1", "localhost:", "localhost:80a", "[::1]x",
                           "[::1", "", "[::1]:", "evil.com:localhost", "localhost:1:2"})
    EXPECT_FALSE(isLoopbackHost(host)) << host;
}

TEST(RequestGuards, OriginTable) {
  for (const char* origin : {"http://localhost:5173", "http://127.0.0.1", "HTTP://[::1]:80"})
    EXPECT_TRUE(isLoopbackOrigin(origin)) << origin;
  // An origin is a scheme, host and optional port, so even a lone trailing slash is refused, as is
  // https.
  for (const char* origin : {"https://localhost", "http://localhost/", "null", "http://localhost.evil.com", ""})
    EXPECT_FALSE(isLoopbackOrigin(origin)) << origin;
}

TEST(RequestGuards, BodyAndMediaTypeTables) {
  struct BodyCase {
    http::Headers headers;
    bool body;
  };
  // Only a length that parses to more than zero, or a transfer encoding, counts as a body; a
  // number too large to parse counts as none. The failure text checks for empty headers before
  // reading the first field.
  for (const auto& c : std::vector<BodyCase>{{{{"Content-Length", "0"}}, false},
                                             {{{"Content-Length", "12"}}, true},
                                             {{{"Content-Length", "+12"}}, true},
                                             {{{"Content-Length", "-3"}}, false},
                                             {{{"Content-Length", "abc"}}, false},
                                             {{{"Content-Length", "1 2"}}, false},
                                             {{{"Content-Length", "99999999999999999999"}}, false},
                                             {{{"Transfer-Encoding", "chunked"}}, true},
                                             {{}, false}})
    EXPECT_EQ(hasRequestBody(c.headers), c.body) << (c.headers.empty() ? "" : c.headers.fields()[0].second);

  // Parameters after the semicolon, outer blanks and letter case don't matter, and an empty part
  // before the first semicolon is skipped.
  for (const char* type : {"application/json", "Application/JSON; charset=utf-8", "application/json   ",
                           "\tapplication/json;", ";application/json"})
    EXPECT_TRUE(isJSONContentType(std::string(type))) << type;
  for (const char* type : {"application/json-seq", "text/json", "text/plain", "", "application/ json"})
    EXPECT_FALSE(isJSONContentType(std::string(type))) << type;
  EXPECT_FALSE(isJSONContentType(std::nullopt));
}

TEST(RequestLog, ClientTexts) {
  EXPECT_EQ(clientText(std::nullopt), "local");
  EXPECT_EQ(clientText(std::string("127.0.0.1")), "127.0.0.1");
  // An IPv4 address mapped into IPv6 is shown in its plain IPv4 form, so one client doesn't appear
  // under two spellings.
  EXPECT_EQ(clientText(std::string("::ffff:10.1.2.3")), "10.1.2.3");
  EXPECT_EQ(clientText(std::string("2001:0db8:0000:0000:0000:0000:0000:0001")), "2001:db8::1");
  // Text that isn't an IP address passes through unchanged.
  EXPECT_EQ(clientText(std::string("/run/socket")), "/run/socket");
}
