#include <gtest/gtest.h>

#include <TelemetryKit/Redactor.hpp>

using TelemetryKit::Redactor;

namespace {

Redactor plain(std::vector<std::string> secrets = {}, bool strict = false) {
  return Redactor{"/Users/u1/", std::nullopt, std::move(secrets), strict};
}

}  // namespace

TEST(Redactor, KnownSecretsAndTheirForms) {
  EXPECT_EQ(plain({"abc"}).redact("abc here"), "abc here");  // three characters: never literal
  EXPECT_EQ(plain({"tok1", "tok1-longer"}).redact("x=tok1-longer;"), "x=<redacted>;");
  EXPECT_EQ(plain({"p4ssw0rd"}).redact("myp4ssw0rdX"), "my<redacted>X");

  EXPECT_EQ(plain({"ab-cd-ef"}, true).redact("q=ab%2Dcd%2Def"), "q=<redacted>");
  EXPECT_EQ(plain({"ab-cd-ef"}, false).redact("q=ab%2Dcd%2Def"), "q=ab%2Dcd%2Def");
  EXPECT_EQ(plain({"ab/cd/ef"}, true).redact(R"({"k":"ab\/cd\/ef"})"), R"({"k":"<redacted>"})");

  auto forms = Redactor::secretForms({"a/b-c"}, true);
  EXPECT_EQ(forms.front(), "a%2Fb%2Dc");
  EXPECT_NE(std::find(forms.begin(), forms.end(), "a\\/b-c"), forms.end());

  Redactor known = Redactor::withKnownSecrets("/home/u1", std::nullopt, {" k1 \n", std::nullopt, "", "k2", "k1"});
  EXPECT_EQ(known.secrets, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_TRUE(known.strict);
}

TEST(Redactor, Rules) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Redactor r = plain();
  for (auto [in, out] : {
           Case{"https://bob:hunter2@example.com/a/b", "https://<redacted>@example.com/a/b"},
           Case{"auth: bearer abc.DEF-123", "auth: Bearer <redacted>"},
           Case{"BEARER   xyz", "Bearer <redacted>"},
           Case{"Bearer hf_abcdefghij12", "Bearer <redacted><redacted>"},
           Case{"Authorization: Bearer eyJhbGciOi.eyJzdWIiOi.SflKxwRJSM", "Authorization: Bearer <redacted>"},
           Case{"token hf_ABCDEFGHIJ1234", "token hf_<redacted>"},
           Case{"key sk-abcdEFGH_12", "key <redacted>"},
           Case{"AKIAABCDEFGHIJKLMNOP used", "<redacted> used"},
           Case{"whsec_ABCDEFGHIJKLMNOP=", "<redacted>"},
           Case{"orvane-0123456789abcdef0123456789abcdef", "<redacted>"},
           Case{"path=/var/log/x.log", "path=<path>"},
           Case{"see /tmp/a, /tmp/b", "see <path>, <path>"},
           Case{"a\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nabc\n", "a\n<redacted>\n"},
           Case{"-----BEGIN PRIVATE KEY-----\nX\n-----END PRIVATE KEY----- after", "<redacted> after"},
           Case{"-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOYBF\n-----END PGP PRIVATE KEY BLOCK-----", "<redacted>"},
           Case{"-----BEGIN CERTIFICATE-----", "-----BEGIN CERTIFICATE-----"},
       })
    EXPECT_EQ(r.redact(in), out) << in;
}

// Log files are redacted a line at a time; a key written across lines goes
// whole, its BEGIN and END lines and the body between them, also when the
// tail of the log begins inside it.
TEST(Redactor, SecretBlocksAcrossLinesGoWhole) {
  const Redactor r = plain();
  using Lines = std::vector<std::string>;
  const Lines key{"engine: loading certificates",
                  "-----BEGIN OPENSSH PRIVATE KEY-----",
                  "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW",
                  "QyNTUxOQAAACDlhQ7x9aN0x3mSLOzJ2Y4vUV1K+8v0t3S6mFz0yjK1bQ==",
                  "-----END OPENSSH PRIVATE KEY-----",
                  "engine: ready"};
  EXPECT_EQ(r.redactTail(key, 100), (Lines{"engine: loading certificates", "<redacted>", "engine: ready"}));
  // The tail starts in the key's body: the body lines before its end go too.
  EXPECT_EQ(r.redactTail(Lines(key.begin() + 2, key.end()), 100), (Lines{"<redacted>", "engine: ready"}));
  // A key the log ends inside is cut to the end.
  EXPECT_EQ(r.redactTail(Lines(key.begin(), key.begin() + 4), 100),
            (Lines{"engine: loading certificates", "<redacted>"}));
  // Lines around stay as they were, empty ones too; the count is taken after.
  EXPECT_EQ(
      r.redactTail(Lines{"a", "", "-----BEGIN RSA PRIVATE KEY-----", "MIIE", "-----END RSA PRIVATE KEY-----", "b"}, 2),
      (Lines{"<redacted>", "b"}));
}

TEST(Redactor, HomeAndModelsFolders) {
  struct Case {
    const char* in;
    const char* loose;
    const char* strict;
  };
  Redactor loose{"/Users/u1/", "/Users/u1/Models", {}, false};
  Redactor strict = loose;
  strict.strict = true;
  for (auto [in, l, s] : {
           Case{"/Users/u1/Documents/a.txt", "~/Documents/a.txt", "~/<path>"},
           Case{"/Users/u2/x", "~/x", "~/<path>"},
           Case{"/Users/u10/x", "~/x", "~/<path>"},
           Case{"/home/u2/x", "~/x", "~/<path>"},
           Case{"/Users/u1/Models/qwen", "<models>/qwen", "<models>/<path>"},
           Case{"open '/Users/u1'", "open '~'", "open '~'"},
       })
    EXPECT_EQ(loose.redact(in), l) << in;
  for (auto [in, l, s] : {
           Case{"/Users/u1/Documents/a.txt", "", "~/<path>"},
           Case{"/Users/u2/x", "", "~/<path>"},
           Case{"/Users/u1/Models/qwen", "", "<models>/<path>"},
       })
    EXPECT_EQ(strict.redact(in), s) << in;

  // The Linux home folder: "/home/u1" is not found inside "/home/u10", which
  // the other-users rule still takes.
  Redactor linux{"/home/u1", std::nullopt, {}, false};
  EXPECT_EQ(linux.redact("/home/u1/a /home/u10/b"), "~/a ~/b");
  // A home folder of one slash and an empty models folder are ignored.
  Redactor root{"/", "", {}, false};
  EXPECT_EQ(root.redact("x /etc/hosts"), "x <path>");
}

TEST(Redactor, TailsAndTheDirectoryTable) {
  const Redactor r = plain();
  std::vector<std::string> three{"a", "/tmp/b", "c"};
  EXPECT_EQ(r.redactTail(three, 50), (std::vector<std::string>{"a", "<path>", "c"}));
  EXPECT_EQ(r.redactTail(three, 2), (std::vector<std::string>{"<path>", "c"}));
  EXPECT_TRUE(r.redactTail(three, 0).empty());
  EXPECT_TRUE(r.redactTail(three, -1).empty());
  // A key's body goes with its first line, though each line is redacted alone.
  EXPECT_EQ(r.redactTail({"-----BEGIN EC PRIVATE KEY-----", "MHcCAQEE"}, 5), (std::vector<std::string>{"<redacted>"}));

  // Fill the table to 17 entries; the 18th directory empties it first.
  int n = 0;
  auto another = [&] { Redactor{"/dirs/d" + std::to_string(n++), std::nullopt, {}, false}.redact("x"); };
  while (TelemetryKit::DirectoryCache::count() != 17) another();
  another();
  EXPECT_EQ(TelemetryKit::DirectoryCache::count(), 1u);
}
