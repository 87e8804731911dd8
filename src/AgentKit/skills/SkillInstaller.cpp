/*
 * Finds and downloads a SKILL.md from an address the user typed, and prepares drafting one from a
 * chat session. For a download, fetch() gets the possible file addresses from candidateURLs(),
 * tries them in order with getOnce(), follows redirects itself so that each target is checked
 * before it is contacted, and returns the parsed header with the text as a StagedSkill. For a
 * draft, draftRequest() wraps draftPrompt() and cleanDraft() tidies a reply. Failures the user
 * should see are thrown as InstallError, which carries its finished message.
 */
#include <AgentKit/skills/SkillInstaller.hpp>

#include <textcoding/AsciiText.hpp>

#include <AgentKit/agents/DefinitionText.hpp>
#include <AgentKit/skills/SkillRegistry.hpp>
#include <EngineKit/ChatRequest.hpp>
#include <OrvaneCore/net/URLParts.hpp>
#include <sys/PathPieces.hpp>
#include <http/Client.hpp>
#include <textcoding/UTF8.hpp>

#include <algorithm>
#include <charconv>
#include <optional>

namespace AgentKit::SkillInstaller {

namespace {

namespace T = DefinitionText;
using OrvaneCore::URLParts;

std::string installErrorText(InstallError::Kind kind, const std::string& detail, std::int64_t bytes) {
  using K = InstallError::Kind;
  switch (kind) {
    case K::invalidURL: return "Enter a valid https:// URL to a GitHub skill repository or SKILL.md file.";
    case K::unsupportedScheme: return "Only https:// URLs are supported (got " + detail + ").";
    case K::unsafePath: return "The URL contains disallowed path segments.";
    case K::fetchFailed: return "Could not fetch SKILL.md: " + detail;
    case K::tooLarge: return "Skill file is too large (" + std::to_string(bytes) + " bytes; max 256 KB).";
    case K::emptyContent: return "The downloaded SKILL.md file is empty.";
    case K::emptyDraft: return "The model wrote no skill. Try again, or edit the template below.";
  }
  return {};
}

// Expects a host already in lower case. These are the hosts for which candidateURLs() accepts
// plain http.
bool isLocalHost(std::string_view host) { return host == "127.0.0.1" || host == "localhost"; }

// The path's components without the "/" ones, percent-decoded; nothing when
// one does not decode.
std::optional<std::vector<std::string>> pathComponents(const URLParts& url) {
  std::vector<std::string> parts;
  for (auto piece : sys::pathPieces(url.path)) {
    // Decoding follows the split, so an encoded slash stays inside its component, while an encoded
    // ".." becomes visible to the check in candidateURLs().
    auto decoded = OrvaneCore::percentDecoded(piece);
    if (!decoded) return std::nullopt;
    parts.push_back(std::move(*decoded));
  }
  return parts;
}

// Rebuilds the address around another path and keeps the login, port, query and fragment as they
// were. A password is written only together with a user.
std::string withPath(const URLParts& url, const std::string& path) {
  std::string text = url.scheme + "://";
  if (url.user) {
    text += *url.user;
    if (url.password) text += ":" + *url.password;
    text += "@";
  }
  text += url.host.value_or("");
  if (url.port) text += ":" + *url.port;
  text += path;
  if (url.query) text += "?" + *url.query;
  if (url.fragment) text += "#" + *url.fragment;
  return text;
}

bool parsesAsURL(const std::string& text) {
  auto parts = URLParts::parse(text);
  return parts && parts->host && !parts->host->empty();
}

std::string joined(const std::vector<std::string>& parts, std::size_t from) { return T::join(parts, "/", from); }

// Other 3xx codes, such as 304, are not followed and end as a failed candidate in fetch().
bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a redirect leads, read against the address that sent it.
std::optional<std::string> redirectTarget(const std::string& base, const std::string& location) {
  auto from = URLParts::parse(base);
  if (!from) return std::nullopt;
  // Has to be tested before the single slash: "//host/x" names a new host and borrows only the
  // scheme, while "/x" stays on the same host.
  if (location.starts_with("//")) return from->scheme + ":" + location;
  if (!location.starts_with("/") && URLParts::parse(location)) return location;
  const auto root =
      withPath(URLParts{from->scheme, from->user, from->password, from->host, from->port, "", {}, {}}, "");
  if (location.starts_with("/")) return root + location;
  // From the path /a/b/SKILL.md the folder is /a/b/, so the location "new.md" leads to
  // /a/b/new.md. A path without a slash gives an empty folder, replaced by "/" below.
  auto folder = from->path.substr(0, from->path.rfind('/') + 1);
  return root + (folder.empty() ? "/" : folder) + location;
}

// What getOnce() learned from one response. byteCount has a meaning only when tooLarge is set, and
// location is the header as sent, possibly relative.
struct Answer {
  int status = 0;
  std::string body;
  bool tooLarge = false;
  std::int64_t byteCount = 0;
  std::optional<std::string> location;
};

// One GET without following redirects; the body is kept only for a success
// and never past one byte over the limit. With `pinned` addresses the
// connection goes to the first of them, whatever the name resolves to now.
Answer getOnce(http::Client& client, const std::string& url,
               const std::optional<std::vector<OrvaneCore::NetworkAddressPolicy::Address>>& pinned) {
  http::ClientRequest request;
  request.url = url;
  if (pinned && !pinned->empty())
    request.connectTo.push_back("::" + OrvaneCore::NetworkAddressPolicy::addressText(pinned->front()) + ":");
  request.headers.set("User-Agent", userAgent);
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(requestTimeout);
  Answer answer;
  std::optional<std::int64_t> declaredLength;
  std::int64_t received = 0;
  client.streamBytes(
      request,
      [&](const http::ClientResponse& head) {
        answer.status = head.status;
        answer.location = head.header("Location");
        if (auto length = head.header("Content-Length")) {
          std::int64_t value = 0;
          auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
          // The length counts only if the whole header is a number that fits. For "12abc" or an
          // overflowing value it stays unset, and the running count alone enforces the limit.
          if (error == std::errc() && end == length->data() + length->size()) declaredLength = value;
        }
      },
      [&](std::string_view bytes) {
        // For a redirect or an error only the status and Location matter, so the body is not
        // collected.
        if (answer.status < 200 || answer.status > 299) return false;
        received += static_cast<std::int64_t>(bytes.size());
        // Tested before appending, so body never grows beyond the limit; a file of exactly the
        // limit passes. A declared length over the limit is refused at the first bytes received.
        if (received > static_cast<std::int64_t>(maxSkillFileBytes) ||
            (declaredLength && *declaredLength > static_cast<std::int64_t>(maxSkillFileBytes))) {
          answer.tooLarge = true;
          // Reports the declared size if there is one, otherwise the bytes counted up to the stop.
          answer.byteCount = declaredLength.value_or(received);
          return false;
        }
        answer.body.append(bytes);
        return true;
      });
  return answer;
}

}  // namespace

// The text is built from the members, since the detail parameter has already been moved from. That
// needs text_ to be declared after the other three, because members are initialised in declaration
// order.
InstallError::InstallError(Kind kind, std::string detail, std::int64_t byteCount)
    : kind_(kind),
      detail_(std::move(detail)),
      byteCount_(byteCount),
      text_(installErrorText(kind_, detail_, byteCount_)) {}

// Turns the typed address into the file addresses to try, in order of preference. On the web host,
// a file or folder page and a plain repository address are mapped to the raw file base; on other
// hosts the address itself is used, with SKILL.md added if it names no .md file.
std::vector<std::string> candidateURLs(std::string_view input, const Hosts& hosts) {
  const std::string trimmed(T::trimWhitespace(input));
  if (trimmed.empty()) throw InstallError::invalidURL();
  auto url = URLParts::parse(trimmed);
  if (!url) throw InstallError::invalidURL();
  const auto scheme = textcoding::asciiLowercased(url->scheme);
  const auto host = textcoding::asciiLowercased(url->host.value_or(""));
  if (scheme.empty() || host.empty()) throw InstallError::invalidURL();
  if (scheme != "https" && !(scheme == "http" && isLocalHost(host))) throw InstallError::unsupportedScheme(scheme);
  auto parts = pathComponents(*url);
  if (!parts) throw InstallError::invalidURL();
  // Two tests, because each sees something else: the typed text shows ".." anywhere, even in a
  // query, and the decoded components show one written as %2e%2e.
  if (trimmed.find("..") != std::string::npos || std::find(parts->begin(), parts->end(), "..") != parts->end())
    throw InstallError::unsafePath();

  const auto webHost = textcoding::asciiLowercased(hosts.webHost);
  if (host != webHost && host != "www." + webHost) {
    const auto last = parts->empty() ? std::string() : textcoding::asciiLowercased(parts->back());
    if (last.ends_with(".md")) return {trimmed};
    auto path = url->path;
    if (!path.ends_with("/")) path += "/";
    // The name is added to the path, not to the end of the text, so a query stays behind it:
    // /s?x=1 becomes /s/SKILL.md?x=1.
    auto candidate = withPath(*url, path + "SKILL.md");
    if (!parsesAsURL(candidate)) throw InstallError::invalidURL();
    return {candidate};
  }

  // A repository needs an owner and a name, the first two components.
  if (parts->size() < 2) throw InstallError::invalidURL();
  auto repository = (*parts)[1];
  if (repository.ends_with(".git")) repository.resize(repository.size() - 4);
  const auto beginning = hosts.rawBase + "/" + (*parts)[0] + "/" + repository + "/";
  std::vector<std::string> candidates;
  if (parts->size() >= 4 && (*parts)[2] == "blob") {
    // For /o/r/blob/main/pdf/SKILL.md the components from index 3 give main/pdf/SKILL.md, which
    // follows the owner and repository in the raw address.
    candidates.push_back(beginning + joined(*parts, 3));
  } else if (parts->size() >= 4 && (*parts)[2] == "tree") {
    // Empty when the address stops at the branch, which then means the SKILL.md at the top. A
    // branch name with a slash also works, because its parts are joined again in the same order.
    const auto folder = joined(*parts, 4);
    candidates.push_back(beginning + (*parts)[3] + "/" + (folder.empty() ? "SKILL.md" : folder + "/SKILL.md"));
  } else {
    // No branch is given here, so the two usual default names are both offered; fetch() moves on
    // to the second if the first fails.
    for (const char* branch : {"main", "master"}) {
      auto candidate = beginning + branch + "/SKILL.md";
      if (parsesAsURL(candidate)) candidates.push_back(std::move(candidate));
    }
    if (candidates.empty()) throw InstallError::invalidURL();
    return candidates;
  }
  if (!parsesAsURL(candidates.front())) throw InstallError::invalidURL();
  return candidates;
}

std::string nameHint(std::string_view url) {
  auto parsed = URLParts::parse(url);
  std::vector<std::string> parts;
  if (parsed)
    if (auto components = pathComponents(*parsed)) parts = std::move(*components);
  if (parts.empty()) return "imported-skill";
  if (textcoding::asciiLowercased(parts.back()) == "skill.md")
    return parts.size() >= 2 ? parts[parts.size() - 2] : "imported-skill";
  auto name = parts.back();
  // Removes the extension in any letter case and wherever it occurs. The search restarts after
  // each removal, since that can form a new match: a..mdmd becomes a.md and then a.
  for (auto at = textcoding::asciiLowercased(name).find(".md"); at != std::string::npos;
       at = textcoding::asciiLowercased(name).find(".md"))
    name.erase(at, 3);
  return name;
}

// No value means the redirect must be refused. Otherwise the caller gets the very addresses that
// were checked and connects to one of them, so a later lookup of the name cannot lead elsewhere.
std::optional<std::vector<OrvaneCore::NetworkAddressPolicy::Address>> redirectAddresses(const std::string& to,
                                                                                        const Network& network) {
  const auto target = URLParts::parse(to);
  if (!target || !target->host || target->host->empty() || textcoding::asciiLowercased(target->scheme) != "https")
    return std::nullopt;
  return OrvaneCore::NetworkAddressPolicy::publicAddresses(to, network.resolve);
}

// A failed connection, a refused redirect or an error status moves on to the next candidate. A
// file that arrives but is too large or blank ends the search at once with its own error.
StagedSkill fetch(std::string_view input, http::Client& client, const Hosts& hosts, const Network& network) {
  const auto candidates = candidateURLs(input, hosts);
  const std::string sourceURL(T::trimWhitespace(input));
  std::string lastFailure;
  for (const auto& candidate : candidates) {
    Answer answer;
    try {
      std::string url = candidate;
      std::optional<std::vector<OrvaneCore::NetworkAddressPolicy::Address>> pinned;
      // Counts the redirects already followed, so a candidate costs at most maxRedirects + 1
      // requests. pinned is empty for the first one and replaced for each hop, because addresses
      // checked for one host do not apply to the next.
      for (int followed = 0;; ++followed) {
        answer = getOnce(client, url, pinned);
        // A redirect status without a Location leaves the loop too and is then recorded as an HTTP
        // failure below.
        if (!isRedirectStatus(answer.status) || !answer.location) break;
        if (followed >= maxRedirects) throw http::ClientError(http::ClientError::Kind::Transport, "too many redirects");
        auto next = redirectTarget(url, *answer.location);
        if (next) pinned = redirectAddresses(*next, network);
        if (!next || !pinned)
          throw http::ClientError(http::ClientError::Kind::Transport,
                                  "a redirect to " + answer.location->substr(0, 200) +
                                      " was refused (only public https addresses are followed)");
        url = std::move(*next);
      }
    } catch (const http::ClientError& error) {
      lastFailure = error.what();
      continue;
    }
    if (answer.status < 200 || answer.status > 299) {
      lastFailure = "HTTP " + std::to_string(answer.status) + " at " + candidate;
      continue;
    }
    if (answer.tooLarge) throw InstallError::tooLarge(answer.byteCount);
    auto text = textcoding::toValidUTF8(answer.body);
    if (T::trimWhitespace(text).empty()) throw InstallError::emptyContent();
    // The hint comes from the typed address, not the candidate: for a plain repository address the
    // candidate ends in main/SKILL.md and would suggest the name main.
    auto header = SkillRegistry::parseSkillFile(text, nameHint(sourceURL));
    return {std::move(header.name),
            std::move(header.description),
            std::move(header.allowedTools),
            std::move(text),
            sourceURL,
            candidate};
  }
  // Only the last failure is reported; for a plain repository address that is normally the one for
  // master.
  throw InstallError::fetchFailed(lastFailure);
}

std::string draftPrompt(const std::vector<EngineKit::ChatMessage>& messages) {
  using EngineKit::ChatRole;
  // Pointers into messages, which avoid copying the contents and stay valid for the length of this
  // call.
  std::vector<const EngineKit::ChatMessage*> kept;
  for (const auto& message : messages)
    if (message.role == ChatRole::user || message.role == ChatRole::assistant) kept.push_back(&message);
  // Runs after the role filter, so system and other messages do not use up the limit. The oldest
  // are dropped: with a limit of 10 and 12 kept, the first two go.
  if (kept.size() > transcriptMessageLimit) kept.erase(kept.begin(), kept.end() - transcriptMessageLimit);
  std::vector<std::string> entries;
  for (const auto* message : kept)
    entries.push_back("[" + std::string(message->role == ChatRole::user ? "user" : "assistant") + "] " +
                      T::prefixCharacters(message->content, transcriptMessageCharacters));
  return "Turn the reusable workflow, conventions, or technique from this session into a concise `SKILL.md` file.\n"
         "Output ONLY the raw `SKILL.md` content starting with YAML frontmatter:\n"
         "---\n"
         "name: short-kebab-case-name\n"
         "description: One-sentence description of when to use this skill\n"
         "---\n"
         "\n"
         "Then write clear, actionable instructions in Markdown (steps, constraints, pitfalls). Do not wrap the output "
         "in outer code fences.\n"
         "\n"
         "Session transcript:\n" +
         T::join(entries, "\n\n");
}

// The transcript travels as text inside a single user message, not as chat turns, so the model is
// asked to write about the session and not to continue it.
EngineKit::ChatRequest draftRequest(std::string model, const std::vector<EngineKit::ChatMessage>& messages) {
  using EngineKit::ChatMessage;
  using EngineKit::ChatRole;
  EngineKit::ChatRequest request(
      std::move(model),
      {ChatMessage(ChatRole::system, "You write concise, practical SKILL.md files with YAML frontmatter."),
       ChatMessage(ChatRole::user, draftPrompt(messages))},
      0.3, std::nullopt, 1200);
  request.chatTemplateKwargs = std::map<std::string, EngineKit::JSONValue>{{"enable_thinking", false}};
  return request;
}

// Strips an outer code fence that the model added despite the prompt, and throws emptyDraft when
// nothing is left.
std::string cleanDraft(std::string_view reply) {
  std::string text(T::trimWhitespace(reply));
  if (text.starts_with("```")) {
    std::vector<std::string_view> lines;
    std::string_view rest = text;
    // The bound is inclusive so that a final newline still yields its empty last line; after the
    // last piece, start is one past the size and the loop ends.
    for (std::size_t start = 0; start <= rest.size();) {
      const auto end = std::min(rest.find('\n', start), rest.size());
      lines.push_back(rest.substr(start, end - start));
      start = end + 1;
    }
    // The whole first line goes, so a language tag after the fence goes with it. A reply of just
    // the fence leaves no lines, which is why the next line tests for that before looking at the
    // last one.
    lines.erase(lines.begin());
    if (!lines.empty() && T::trimSpacesAndTabs(lines.back()) == "```") lines.pop_back();
    text = std::string(T::trimWhitespace(T::join(lines, "\n")));
  }
  if (text.empty()) throw InstallError::emptyDraft();
  return text;
}

}  // namespace AgentKit::SkillInstaller
