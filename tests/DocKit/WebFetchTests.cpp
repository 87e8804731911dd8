// Web fetch against a local server. The test's resolver answers public
// addresses for made-up names and the client's connection override sends
// those connections to 127.0.0.1, so the guard judges public addresses while
// the pages, statuses and redirects are real.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <DocKit/WebSearchClient.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include "LocalWeb.hpp"

namespace {

using DocKit::WebSearchClient;
using DocKit::WebSearchError;
using Address = WebSearchClient::Address;

const Address publicAddress{93, 184, 216, 34};
const Address otherPublicAddress{93, 184, 216, 35};
const Address loopback{127, 0, 0, 1};
// Held as a std::string so that the tests can build expected texts with +.
const std::string banner(WebSearchClient::untrustedBanner);

http::Response redirect(const std::string& location) {
  auto r = http::Response::text(302, "moved");
  r.headers.set("Location", location);
  return r;
}

// The order of the members matters: the client is built from web's transport and its callbacks use
// the mutex, the lists and web's port. Being declared last, it is also destroyed first.
struct FetchFixture {
  std::mutex mutex;
  std::vector<std::string> lookups;               // names asked of the resolver
  std::vector<std::vector<Address>> connections;  // the checked addresses of each connection
  int rebindLookups = 0;
  LocalWeb web{[](const RecordedRequest& r) -> http::Response {
    if (r.path == "/page") return http::Response::text(200, "<h1>Tides</h1>\n<p>  High water at 6.  </p>", "text/html");
    if (r.path == "/to-private") return redirect("http://10.0.0.5/admin");
    if (r.path == "/to-loopback") return redirect("http://127.0.0.1:1/");
    if (r.path == "/to-public") return redirect("http://other.test/page");
    if (r.path == "/missing") return http::Response::text(404, "gone");
    if (r.path == "/exact") return http::Response::text(200, std::string(32000, 'a'));
    if (r.path == "/over") return http::Response::text(200, std::string(32001, 'a'));
    // The tag takes 1 + 524283 + 1 = 524285 bytes and "ok" brings that to 524287, so the first
    // byte of "é" is byte 524288, the last one within 512 KiB.
    if (r.path == "/big") {
      // A tag that the text leaves out, then "ok" and an "é" whose second
      // byte lies just past the byte limit.
      std::string body = "<" + std::string(524283, 'a') + ">ok\xC3\xA9";
      body.resize(700000, 'z');
      return http::Response::text(200, body);
    }
    // The number in the path is how many redirects are left, so /hop/10 takes 11 requests, from 10
    // down to 0. The Location is a bare path, which the client has to resolve against the current
    // address.
    if (r.path.starts_with("/hop/")) {
      const int left = std::stoi(r.path.substr(5));
      return left == 0 ? http::Response::text(200, "arrived") : redirect("/hop/" + std::to_string(left - 1));
    }
    return http::Response::text(500, "unexpected");
  }};

  WebSearchClient client{web.transport(),
                         [this](const std::string& host) -> std::optional<std::vector<Address>> {
                           // The callbacks may run on the executor's threads, so both take the
                           // lock. The tests read the lists without it, after fetch has returned.
                           std::lock_guard lock(mutex);
                           lookups.push_back(host);
                           if (host == "public.test") return std::vector<Address>{publicAddress};
                           if (host == "other.test") return std::vector<Address>{otherPublicAddress};
                           if (host == "rebind.test")
                             return std::vector<Address>{rebindLookups++ == 0 ? publicAddress : loopback};
                           // One local address among the answers is enough for a refusal, even
                           // with a public one in front.
                           if (host == "mixed.test") return std::vector<Address>{publicAddress, loopback};
                           // A name that doesn't resolve is refused with the same message as a
                           // local one.
                           return std::nullopt;
                         },
                         [this](const std::string&, int, const std::vector<Address>& checked) {
                           // Notes the addresses that passed the check, then sends the connection
                           // to the local server whatever the host was.
                           std::lock_guard lock(mutex);
                           connections.push_back(checked);
                           return "127.0.0.1:" + std::to_string(web.port());
                         }};

  // Blocks until the fetch is done and passes on what it throws. The callback is the caller's own
  // check on a host; returning true would refuse it.
  std::string fetch(const std::string& url) {
    return conc::spawn(conc::globalExecutor(), client.fetch(url, [](const std::string&) { return false; })).get();
  }

  // The code and message the fetch fails with.
  std::pair<int, std::string> failure(const std::string& url) {
    // Another type of exception isn't caught here and fails the test. Code 0 on a fetch that
    // succeeds matches none of the expected pairs.
    try {
      fetch(url);
    } catch (const WebSearchError& e) {
      return {e.code, e.what()};
    }
    return {0, "no error"};
  }
};

// The host appears without port or brackets, so "[::1]:8080" is named as "::1".
std::string localMessage(const std::string& host) {
  return host + " is on this computer or the local network; web_fetch only reaches public sites.";
}

TEST(WebFetch, APublicPageAsFramedText) {
  FetchFixture f;
  EXPECT_EQ(f.fetch("http://public.test/page"),
            banner + "\nSource: http://public.test/page\n\nTides\nHigh water at 6.");
  EXPECT_EQ(f.web.requests().back().headers.get("User-Agent"), "Orvane/1.1");
  EXPECT_EQ(f.connections, (std::vector<std::vector<Address>>{{publicAddress}}));

  // Followed to another public page; the source stays the requested address.
  EXPECT_EQ(f.fetch("http://public.test/to-public"),
            banner + "\nSource: http://public.test/to-public\n\nTides\nHigh water at 6.");
  EXPECT_EQ(f.connections.back(), std::vector<Address>{otherPublicAddress});

  // For a page that answers with an error, the code is the HTTP status itself; 1 stands for a
  // wrong scheme and 2 for a refused host.
  EXPECT_EQ(f.failure("http://public.test/missing"), (std::pair<int, std::string>{404, "HTTP 404"}));
}

TEST(WebFetch, SchemesAndLocalHostsAreRefusedBeforeAnyConnection) {
  FetchFixture f;
  using P = std::pair<int, std::string>;
  const std::string scheme = "Only http and https URLs are supported.";
  EXPECT_EQ(f.failure("ftp://public.test/file"), (P{1, scheme}));
  EXPECT_EQ(f.failure("file:///etc/passwd"), (P{1, scheme}));
  EXPECT_EQ(f.failure("public.test/page"), (P{1, scheme}));
  // The capital letters pass as https, so the refusal is about the host and not the scheme.
  EXPECT_EQ(f.failure("HTTPS://localhost/"), (P{2, localMessage("localhost")}));
  // This is the port the test server really listens on, so a request that slipped past the guard
  // would show up in the list checked below.
  EXPECT_EQ(f.failure("http://localhost:" + std::to_string(f.web.port()) + "/page"), (P{2, localMessage("localhost")}));
  EXPECT_EQ(f.failure("http://10.0.0.5/"), (P{2, localMessage("10.0.0.5")}));
  EXPECT_EQ(f.failure("http://192.168.1.1/"), (P{2, localMessage("192.168.1.1")}));
  EXPECT_EQ(f.failure("http://[::1]:8080/"), (P{2, localMessage("::1")}));
  EXPECT_EQ(f.failure("http://nowhere.test/"), (P{2, localMessage("nowhere.test")}));
  EXPECT_EQ(f.failure("http://mixed.test/"), (P{2, localMessage("mixed.test")}));
  EXPECT_TRUE(f.connections.empty());
  EXPECT_TRUE(f.web.requests().empty());

  // The caller's own check refuses too.
  EXPECT_THROW(conc::spawn(conc::globalExecutor(),
                           f.client.fetch("http://public.test/page", [](const std::string&) { return true; }))
                   .get(),
               WebSearchError);
  EXPECT_TRUE(f.web.requests().empty());
}

TEST(WebFetch, ARedirectToALocalAddressIsRefusedNamingItsTarget) {
  FetchFixture f;
  using P = std::pair<int, std::string>;
  EXPECT_EQ(f.failure("http://public.test/to-private"), (P{2, localMessage("10.0.0.5")}));
  EXPECT_EQ(f.failure("http://public.test/to-loopback"), (P{2, localMessage("127.0.0.1")}));
  // Only the first page was asked for each time.
  EXPECT_EQ(f.web.requests().size(), 2u);
  // One connection for each of the two fetches: the redirect targets were refused before a
  // connection was made for them.
  EXPECT_EQ(f.connections.size(), 2u);
}

TEST(WebFetch, TheConnectionGoesOnlyToTheCheckedAddress) {
  FetchFixture f;
  // The name answers a public address to the check and loopback to any
  // later lookup; nothing asks again, so the connection uses the first.
  EXPECT_NE(f.fetch("http://rebind.test/page").find("High water"), std::string::npos);
  // A second lookup would have raised the count and answered loopback.
  EXPECT_EQ(f.rebindLookups, 1);
  EXPECT_EQ(f.connections, (std::vector<std::vector<Address>>{{publicAddress}}));
}

TEST(WebFetch, BodiesAndTextsAreCut) {
  FetchFixture f;
  const std::string head = banner + "\nSource: http://public.test/";
  // The long tag vanishes from the text, and the half character at the cut turns into U+FFFD. The
  // cut of the body leaves no mark, unlike the cut of the text below.
  EXPECT_EQ(f.fetch("http://public.test/big"), head + "big\n\nok\uFFFD");
  // The text may hold 32000 characters: exactly that many pass unmarked, and one more is dropped
  // and replaced by the truncation note.
  EXPECT_EQ(f.fetch("http://public.test/exact"), head + "exact\n\n" + std::string(32000, 'a'));
  EXPECT_EQ(f.fetch("http://public.test/over"), head + "over\n\n" + std::string(32000, 'a') + "\n… [truncated]");
}

TEST(WebFetch, TenRedirectsAreFollowedAndTheEleventhFails) {
  FetchFixture f;
  EXPECT_NE(f.fetch("http://public.test/hop/10").find("arrived"), std::string::npos);
  // The redirect limit comes from the HTTP client, so the error is its own type and not a
  // WebSearchError.
  EXPECT_THROW(f.fetch("http://public.test/hop/11"), http::ClientError);
  // Both fetches cost 11 requests: the first ends on the page at /hop/0, the second at /hop/1,
  // whose redirect would be the eleventh.
  EXPECT_EQ(f.web.requests().size(), 11u + 11u);
}

}  // namespace
