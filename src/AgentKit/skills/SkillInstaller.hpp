// Brings skills into the application's own folder in two ways, both only
// staging: downloading a SKILL.md from a web address (a code-hosting
// repository, folder or file, or any https address), and asking the loaded
// model to distil the current conversation into one. Nothing is written here;
// the caller saves what the user confirms through SkillRegistry::save.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <OrvaneCore/net/NetworkAddressPolicy.hpp>

namespace EngineKit {
struct ChatMessage;
struct ChatRequest;
}  // namespace EngineKit

namespace http {
class Client;
}

namespace AgentKit::SkillInstaller {

struct StagedSkill {
  std::string name;
  std::string description;
  std::vector<std::string> allowedTools;
  std::string content;      // as received, invalid UTF-8 replaced
  std::string sourceURL;    // the address entered, trimmed
  std::string resolvedURL;  // the candidate it came from
  bool operator==(const StagedSkill&) const = default;
};

class InstallError : public std::exception {
 public:
  enum class Kind { invalidURL, unsupportedScheme, unsafePath, fetchFailed, tooLarge, emptyContent, emptyDraft };

  static InstallError invalidURL() { return InstallError(Kind::invalidURL); }
  static InstallError unsupportedScheme(std::string scheme) { return InstallError(Kind::unsupportedScheme, scheme); }
  static InstallError unsafePath() { return InstallError(Kind::unsafePath); }
  static InstallError fetchFailed(std::string message) { return InstallError(Kind::fetchFailed, message); }
  static InstallError tooLarge(std::int64_t bytes) { return InstallError(Kind::tooLarge, {}, bytes); }
  static InstallError emptyContent() { return InstallError(Kind::emptyContent); }
  static InstallError emptyDraft() { return InstallError(Kind::emptyDraft); }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }  // the scheme or the failure message
  std::int64_t byteCount() const { return byteCount_; }
  const char* what() const noexcept override { return text_.c_str(); }
  bool operator==(const InstallError& o) const {
    return kind_ == o.kind_ && detail_ == o.detail_ && byteCount_ == o.byteCount_;
  }

 private:
  explicit InstallError(Kind kind, std::string detail = {}, std::int64_t byteCount = 0);
  Kind kind_;
  std::string detail_;
  std::int64_t byteCount_;
  std::string text_;
};

inline constexpr std::size_t maxSkillFileBytes = 262144;
inline constexpr std::chrono::seconds requestTimeout{20};
inline constexpr std::string_view userAgent = "Orvane-SkillInstaller/1.1";
inline constexpr std::size_t transcriptMessageLimit = 24;
inline constexpr std::size_t transcriptMessageCharacters = 900;
inline constexpr int maxRedirects = 5;

// Where the code-hosting service lives: the web host whose addresses are
// mapped (with or without "www."), and the scheme and host that serve the
// plain file contents at owner/repository/branch/path.
struct Hosts {
  std::string webHost = "github.com";
  std::string rawBase = "https://raw.githubusercontent.com";
};

// The addresses to try, in order; throws InstallError for an address that is
// empty, not https (plain http only for 127.0.0.1 and localhost) or holds "..".
std::vector<std::string> candidateURLs(std::string_view input, const Hosts& hosts = {});
// What judges a redirect's host: the system's resolver unless a test gives
// its own.
struct Network {
  OrvaneCore::NetworkAddressPolicy::Resolver resolve = OrvaneCore::NetworkAddressPolicy::resolvedAddresses;
};

// Where a redirect to `to` may connect: https, and a host whose every address
// is public, judged as web fetch judges them (a name by every address it
// resolves to); nothing for any other. An address on this computer or the
// local network is reached only when the user typed it, never by a redirect.
std::optional<std::vector<OrvaneCore::NetworkAddressPolicy::Address>> redirectAddresses(const std::string& to,
                                                                                        const Network& network);
// The first candidate that answers with a usable file. Redirects are followed
// (at most 5, each judged by redirectAddresses, and connected to exactly the
// addresses judged); reading stops once the body passes 256 KB. Throws
// InstallError.
StagedSkill fetch(std::string_view input, http::Client& client, const Hosts& hosts = {}, const Network& network = {});
// The folder or file name an address points at; "imported-skill" when none.
std::string nameHint(std::string_view url);

EngineKit::ChatRequest draftRequest(std::string model, const std::vector<EngineKit::ChatMessage>& messages);
std::string draftPrompt(const std::vector<EngineKit::ChatMessage>& messages);
// The model's reply without an outer code fence; throws emptyDraft.
std::string cleanDraft(std::string_view reply);

}  // namespace AgentKit::SkillInstaller
