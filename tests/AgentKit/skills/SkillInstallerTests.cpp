// The skill installer: web addresses mapped to raw-file candidates, downloads
// from a real local server (branch fallback, exact size limit, redirects that
// must not be followed, a body that never ends), and the draft request from a
// conversation with the cleaning of its reply.
#include <AgentKit/skills/SkillInstaller.hpp>

#include <EngineKit/ChatRequest.hpp>
#include <http/Client.hpp>
#include <http/Router.hpp>
#include <http/Server.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace SI = AgentKit::SkillInstaller;
using InstallKind = SI::InstallError::Kind;

const SI::Hosts installerHosts{"github.com", "https://raw.example.test"};

SI::InstallError installErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const SI::InstallError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return SI::InstallError::emptyDraft();
}

TEST(SkillInstallerTest, CandidateAddresses) {
  const std::string raw = "https://raw.example.test/";
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"  https://github.com/acme/skills  ", {raw + "acme/skills/main/SKILL.md", raw + "acme/skills/master/SKILL.md"}},
      {"https://www.GitHub.com/acme/skills.git",
       {raw + "acme/skills/main/SKILL.md", raw + "acme/skills/master/SKILL.md"}},
      {"https://github.com/acme/skills/tree/dev/tools/lint", {raw + "acme/skills/dev/tools/lint/SKILL.md"}},
      {"https://github.com/acme/skills/tree/dev", {raw + "acme/skills/dev/SKILL.md"}},
      {"https://github.com/acme/skills/blob/v2/docs/guide.txt", {raw + "acme/skills/v2/docs/guide.txt"}},
      {"https://github.com/acme/skills/issues",
       {raw + "acme/skills/main/SKILL.md", raw + "acme/skills/master/SKILL.md"}},
      {"https://example.org/x/SKILL.md", {"https://example.org/x/SKILL.md"}},
      {"https://example.org/x/notes.MD?v=1", {"https://example.org/x/notes.MD?v=1"}},
      {"https://example.org/x/folder", {"https://example.org/x/folder/SKILL.md"}},
      {"https://example.org/x/folder/", {"https://example.org/x/folder/SKILL.md"}},
      {"https://example.org", {"https://example.org/SKILL.md"}},
      {"http://localhost:8080/s", {"http://localhost:8080/s/SKILL.md"}},
      {"http://127.0.0.1/s/skill.md", {"http://127.0.0.1/s/skill.md"}},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    try {
      EXPECT_EQ(SI::candidateURLs(input, installerHosts), expected);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }

  const std::vector<std::pair<std::string, SI::InstallError>> refused = {
      {"   ", SI::InstallError::invalidURL()},
      {"not a url", SI::InstallError::invalidURL()},
      {"https:///path", SI::InstallError::invalidURL()},
      {"https://github.com/acme", SI::InstallError::invalidURL()},
      {"http://example.org/SKILL.md", SI::InstallError::unsupportedScheme("http")},
      {"FTP://example.org/SKILL.md", SI::InstallError::unsupportedScheme("ftp")},
      {"file://host/etc/SKILL.md", SI::InstallError::unsupportedScheme("file")},
      {"https://example.org/a/../SKILL.md", SI::InstallError::unsafePath()},
      {"https://example.org/a/x..y.md", SI::InstallError::unsafePath()},
      {"https://example.org/a/SKILL.md?next=..", SI::InstallError::unsafePath()},
      {"https://github.com/acme/skills/tree/main/%2e%2e/x", SI::InstallError::unsafePath()},
  };
  for (const auto& [input, error] : refused) {
    SCOPED_TRACE(input);
    EXPECT_EQ(installErrorOf([&] { SI::candidateURLs(input, installerHosts); }), error);
  }
  EXPECT_STREQ(SI::InstallError::unsupportedScheme("http").what(), "Only https:// URLs are supported (got http).");
  EXPECT_STREQ(SI::InstallError::unsafePath().what(), "The URL contains disallowed path segments.");

  EXPECT_EQ(SI::nameHint("https://github.com/acme/skills/tree/main/lint"), "lint");
  EXPECT_EQ(SI::nameHint("https://example.org/x/tidy/SKILL.md"), "tidy");
  EXPECT_EQ(SI::nameHint("https://example.org/SKILL.md"), "imported-skill");
  EXPECT_EQ(SI::nameHint("https://example.org"), "imported-skill");
  EXPECT_EQ(SI::nameHint("https://example.org/guide.MD"), "guide");
}

// A local server that answers each path from a table; every request's
// User-Agent is remembered.
class InstallerSkillServer {
 public:
  InstallerSkillServer() {
    http::Router router;
    router.use([this](http::RequestContext& c, const http::Next&) { return answer(c); });
    http::ServerConfig config;
    config.host = "127.0.0.1";
    config.port = 0;
    server_ = std::make_unique<http::Server>(std::move(router), config);
    server_->start();
  }
  ~InstallerSkillServer() { server_->stop(std::chrono::milliseconds(200)); }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  void serve(const std::string& path, http::Response response) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(response);
  }
  void redirect(const std::string& path, const std::string& location) {
    auto r = http::Response::text(302, "");
    r.headers.set("Location", location);
    serve(path, std::move(r));
  }
  std::vector<std::string> userAgents() const {
    std::lock_guard lock(mutex_);
    return userAgents_;
  }
  std::size_t endlessBytesSent() const { return endlessSent_.load(); }
  // A body without Content-Length that never ends.
  http::Response endless() {
    return http::Response::streamed(200, "text/plain", [this](http::BodyWriter& w) {
      const std::string piece(8192, 'z');
      while (!w.cancelled() && w.write(piece)) endlessSent_ += piece.size();
    });
  }

 private:
  http::Response answer(http::RequestContext& c) {
    std::lock_guard lock(mutex_);
    userAgents_.push_back(c.header("User-Agent").value_or(""));
    auto it = routes_.find(c.path);
    if (it == routes_.end()) return http::Response::text(404, "missing");
    return it->second;
  }

  mutable std::mutex mutex_;
  std::map<std::string, http::Response> routes_;
  std::vector<std::string> userAgents_;
  std::atomic<std::size_t> endlessSent_{0};
  std::unique_ptr<http::Server> server_;
};

TEST(SkillInstallerTest, FetchesFromALocalServer) {
  InstallerSkillServer server;
  http::Client client;
  const SI::Hosts hosts{"github.com", server.base()};
  server.serve("/acme/tidy/master/SKILL.md",
               http::Response::text(200, "---\ndescription: Tidies\nallowed-tools: read_file, grep\n---\nSteps\xff\n"));

  const auto staged = SI::fetch("https://github.com/acme/tidy", client, hosts);
  EXPECT_EQ(staged.name, "tidy");
  EXPECT_EQ(staged.description, "Tidies");
  EXPECT_EQ(staged.allowedTools, (std::vector<std::string>{"read_file", "grep"}));
  EXPECT_EQ(staged.content, "---\ndescription: Tidies\nallowed-tools: read_file, grep\n---\nSteps\uFFFD\n");
  EXPECT_EQ(staged.sourceURL, "https://github.com/acme/tidy");
  EXPECT_EQ(staged.resolvedURL, server.base() + "/acme/tidy/master/SKILL.md");
  EXPECT_EQ(server.userAgents(), (std::vector<std::string>{"Orvane-SkillInstaller/1.1", "Orvane-SkillInstaller/1.1"}));

  EXPECT_EQ(installErrorOf([&] { SI::fetch("https://github.com/acme/none", client, hosts); }),
            SI::InstallError::fetchFailed("HTTP 404 at " + server.base() + "/acme/none/master/SKILL.md"));

  // The exact limit, on a direct address of the local server.
  server.serve("/exact/SKILL.md", http::Response::text(200, std::string(SI::maxSkillFileBytes, 'a')));
  EXPECT_EQ(SI::fetch(server.base() + "/exact/SKILL.md", client, hosts).content.size(), SI::maxSkillFileBytes);
  server.serve("/over/SKILL.md", http::Response::text(200, std::string(SI::maxSkillFileBytes + 1, 'a')));
  const auto over = installErrorOf([&] { SI::fetch(server.base() + "/over", client, hosts); });
  EXPECT_EQ(over, SI::InstallError::tooLarge(262145));
  EXPECT_STREQ(over.what(), "Skill file is too large (262145 bytes; max 256 KB).");

  server.serve("/blank/SKILL.md", http::Response::text(200, "\n  \n\t\n"));
  EXPECT_EQ(installErrorOf([&] { SI::fetch(server.base() + "/blank/SKILL.md", client, hosts); }),
            SI::InstallError::emptyContent());
  EXPECT_STREQ(SI::InstallError::emptyContent().what(), "The downloaded SKILL.md file is empty.");

  // A tree address of a folder names a skill without front matter after it.
  server.serve("/acme/kit/main/lint/SKILL.md", http::Response::text(200, "Lint the code.\n"));
  const auto lint = SI::fetch("https://github.com/acme/kit/tree/main/lint", client, hosts);
  EXPECT_EQ(lint.name, "lint");
  EXPECT_EQ(lint.description, "Lint the code.");
}

TEST(SkillInstallerTest, RedirectsAndEndlessBodies) {
  InstallerSkillServer server;
  http::Client client;
  const SI::Hosts hosts{"github.com", server.base()};
  server.serve("/real/SKILL.md", http::Response::text(200, "---\nname: real\n---\nBody\n"));
  // An address on this computer is fetched as the user typed it...
  const std::string localhost = "http://localhost:" + server.base().substr(server.base().rfind(':') + 1);
  EXPECT_EQ(SI::fetch(localhost + "/real", client, hosts).resolvedURL, localhost + "/real/SKILL.md");
  EXPECT_EQ(SI::fetch(server.base() + "/real/SKILL.md", client, hosts).name, "real");
  // ...and never reached by a redirect: not on this computer, not on the
  // local network, not at the cloud metadata address, not through a name
  // that resolves there, and never to another scheme.
  const SI::Network network{[](const std::string& host) -> std::optional<std::vector<std::vector<std::uint8_t>>> {
    if (host == "intranet.example.com") return std::vector<std::vector<std::uint8_t>>{{10, 0, 0, 7}};
    return std::vector<std::vector<std::uint8_t>>{{93, 184, 216, 34}};
  }};
  server.redirect("/moved/SKILL.md", "/real/SKILL.md");
  server.redirect("/to-other-http/SKILL.md", localhost + "/real/SKILL.md");
  server.redirect("/to-loopback/SKILL.md", "https://127.0.0.1/SKILL.md");
  server.redirect("/to-private/SKILL.md", "https://192.168.1.20/SKILL.md");
  server.redirect("/to-metadata/SKILL.md", "https://169.254.169.254/latest/meta-data/");
  server.redirect("/to-name/SKILL.md", "https://intranet.example.com/SKILL.md");
  server.redirect("/to-file/SKILL.md", "file:///etc/passwd");
  server.redirect("/to-plain/SKILL.md", "http://example.org/SKILL.md");
  for (const std::string path :
       {"/moved/SKILL.md", "/to-other-http/SKILL.md", "/to-loopback/SKILL.md", "/to-private/SKILL.md",
        "/to-metadata/SKILL.md", "/to-name/SKILL.md", "/to-plain/SKILL.md", "/to-file/SKILL.md"}) {
    SCOPED_TRACE(path);
    const auto error = installErrorOf([&] { SI::fetch(server.base() + path, client, hosts, network); });
    EXPECT_EQ(error.kind(), InstallKind::fetchFailed);
    EXPECT_TRUE(std::string(error.what()).starts_with("Could not fetch SKILL.md: a redirect to ")) << error.what();
  }
  EXPECT_EQ(server.userAgents().size(), 2u + 8u) << "no refused target was asked for anything";
  // A public https target is followed, to exactly the addresses judged.
  EXPECT_EQ(SI::redirectAddresses("https://skills.example.com/a/SKILL.md", network),
            (std::vector<std::vector<std::uint8_t>>{{93, 184, 216, 34}}));
  EXPECT_EQ(SI::redirectAddresses("https://intranet.example.com/a/SKILL.md", network), std::nullopt);
  EXPECT_EQ(SI::redirectAddresses("http://skills.example.com/a/SKILL.md", network), std::nullopt);
  server.redirect("/loop/SKILL.md", server.base() + "/loop/SKILL.md");
  EXPECT_EQ(installErrorOf([&] { SI::fetch(server.base() + "/loop/SKILL.md", client, hosts, network); }).kind(),
            InstallKind::fetchFailed);

  // A server that never stops sending: reading stops just past the limit.
  server.serve("/endless/SKILL.md", server.endless());
  const auto endless = installErrorOf([&] { SI::fetch(server.base() + "/endless/SKILL.md", client, hosts); });
  EXPECT_EQ(endless.kind(), InstallKind::tooLarge);
  EXPECT_GT(endless.byteCount(), static_cast<std::int64_t>(SI::maxSkillFileBytes));
  EXPECT_LE(endless.byteCount(), static_cast<std::int64_t>(SI::maxSkillFileBytes + 64 * 1024));
  // The transfer ended there: the server's writes stop at what the sockets
  // could hold.
  EXPECT_LT(server.endlessBytesSent(), 16u << 20);

  // A refused server's failure is the transfer's own text.
  const auto refused = installErrorOf([&] { SI::fetch("http://127.0.0.1:9/SKILL.md", client, hosts); });
  EXPECT_EQ(refused.kind(), InstallKind::fetchFailed);
  EXPECT_GT(refused.detail().size(), 0u);
}

TEST(SkillInstallerTest, DraftRequestAndCleaning) {
  using EngineKit::ChatMessage;
  using EngineKit::ChatRole;
  std::vector<ChatMessage> conversation{ChatMessage(ChatRole::system, "system text")};
  for (int i = 0; i < 30; ++i) {
    conversation.emplace_back(i % 2 ? ChatRole::assistant : ChatRole::user,
                              "turn " + std::to_string(i) + " " + std::string(1000, 'w'));
    if (i == 10) conversation.emplace_back(ChatRole::tool, "tool output");
  }
  const auto prompt = SI::draftPrompt(conversation);
  EXPECT_TRUE(
      prompt.starts_with("Turn the reusable workflow, conventions, or technique from this session into a "
                         "concise `SKILL.md` file.\nOutput ONLY the raw `SKILL.md` content starting with YAML "
                         "frontmatter:\n---\nname: short-kebab-case-name\n"));
  const auto transcript = prompt.substr(prompt.find("Session transcript:\n") + 20);
  EXPECT_TRUE(transcript.starts_with("[user] turn 6 www"));
  EXPECT_EQ(transcript.find("tool output"), std::string::npos);
  EXPECT_EQ(transcript.find("system text"), std::string::npos);
  const std::string lastEntry = "[assistant] turn 29 " + std::string(900 - 8, 'w');
  EXPECT_TRUE(transcript.ends_with("\n\n" + lastEntry));
  std::size_t entries = 0;
  for (auto at = transcript.find('['); at != std::string::npos; at = transcript.find("\n\n[", at + 1)) ++entries;
  EXPECT_EQ(entries, 24u);

  const auto request = SI::draftRequest("tiny", conversation);
  EXPECT_EQ(request.model, "tiny");
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(request.messages[0],
            ChatMessage(ChatRole::system, "You write concise, practical SKILL.md files with YAML frontmatter."));
  EXPECT_EQ(request.messages[1], ChatMessage(ChatRole::user, prompt));
  EXPECT_EQ(request.temperature, 0.3);
  EXPECT_EQ(request.maxTokens, 1200);
  EXPECT_TRUE(request.stream);
  EXPECT_EQ(request.chatTemplateKwargs, (std::map<std::string, EngineKit::JSONValue>{{"enable_thinking", false}}));
  EXPECT_FALSE(request.responseFormat);

  const std::vector<std::pair<std::string, std::string>> cleaned = {
      {"```markdown\n---\nname: x\n---\nBody\n```\n", "---\nname: x\n---\nBody"},
      {"  ```\nBody\n  ``` \t", "Body"},
      {"Body\n```", "Body\n```"},
      {"```md\nBody\n```js", "Body\n```js"},
  };
  for (const auto& [reply, expected] : cleaned) EXPECT_EQ(SI::cleanDraft(reply), expected) << reply;
  for (const std::string reply : {"```markdown", "  \n", "```\n```"})
    EXPECT_EQ(installErrorOf([&] { SI::cleanDraft(reply); }), SI::InstallError::emptyDraft()) << reply;
}

}  // namespace
