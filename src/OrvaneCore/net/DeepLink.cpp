/*
 * Turns an "orvane" URL into a typed route, decides what the application should do with it, and
 * carries that out on a host object. Parsing is strict: a link that breaks a rule gives nothing
 * instead of a partial route. The decision step has no side effects and depends only on the route
 * and two host states; the handling step applies it. A link that arrives before the host is ready
 * is parked on the host, and resuming sends it through the same handling later.
 */
#include "OrvaneCore/net/DeepLink.hpp"

#include <textcoding/AsciiText.hpp>

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include "OrvaneCore/text/TextUnits.hpp"
#include "OrvaneCore/net/URLParts.hpp"

namespace OrvaneCore {

namespace {

// Newline and tab are control characters that a multi-line prompt needs, so they are let through
// before the general test.
bool isAllowedPromptCharacter(char32_t c) { return c == U'\n' || c == U'\t' || !TextUnits::isControlOrFormat(c); }

// Merges several lambdas into one callable, so that std::visit picks the body by the alternative's
// type. An alternative that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Empty text gives false, so callers that need some text must check for that themselves.
bool containsNonSlugCharacter(std::string_view text) {
  // Every byte of a non-ASCII character is outside the set, so a byte test
  // answers for the whole character.
  return !std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

// Also applied to variants. Upper case is refused, as are ".a" and "a..b", while "a." passes.
bool DeepLinkRoute::isValidModelID(std::string_view text) {
  if (text.empty() || text.size() > 128 || text.front() == '.' || text.find("..") != std::string_view::npos)
    return false;
  return !containsNonSlugCharacter(text);
}

// Differs from the model identifier rule: upper case is allowed, and a dash or dot may stand at
// neither end. "-a" and "a." fail, "_a" passes.
bool DeepLinkRoute::isValidRepoComponent(std::string_view text) {
  if (text.empty() || text.size() > 96 || text.find("..") != std::string_view::npos) return false;
  auto edge = [](char c) { return c == '-' || c == '.'; };
  if (edge(text.front()) || edge(text.back())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

std::optional<DeepLinkRoute> DeepLinkRoute::parse(std::string_view url) {
  // The length is checked first, so an overlong link costs no parsing.
  if (url.size() > maxURLLength) return std::nullopt;
  auto parts = URLParts::parse(url);
  if (!parts || textcoding::asciiLowercased(parts->scheme) != "orvane") return std::nullopt;
  if (parts->user || parts->password || parts->port) return std::nullopt;
  if (!parts->host) return std::nullopt;
  const std::string route = textcoding::asciiLowercased(*parts->host);
  if (route.empty()) return std::nullopt;

  // Must come before the split, which skips empty pieces and would otherwise read "/a//b" like
  // "/a/b".
  if (parts->path.find("//") != std::string::npos) return std::nullopt;
  std::vector<std::string> segments;
  // For "/a/b" the empty piece before the first slash is skipped, then "a" and "b" are stored. A
  // single trailing slash adds nothing, so "/a/" equals "/a".
  for (std::size_t start = 0; start <= parts->path.size();) {
    auto slash = parts->path.find('/', start);
    if (slash == std::string::npos) slash = parts->path.size();
    if (slash > start) segments.push_back(parts->path.substr(start, slash - start));
    start = slash + 1;
  }
  // A segment with any percent escape is refused, encoded slashes included.
  for (const auto& s : segments)
    if (s.find('%') != std::string::npos) return std::nullopt;

  auto items = parts->queryItems();
  if (!items) return std::nullopt;
  std::map<std::string, std::string> query;
  // A repeated name refuses the whole link, so no rule is needed for which value wins.
  for (auto& [name, value] : *items)
    if (!query.emplace(name, value).second) return std::nullopt;
  // True for an empty query as well, which keeps the allowed name optional.
  auto onlyNames = [&query](std::string_view allowed) {
    return std::all_of(query.begin(), query.end(), [allowed](const auto& item) { return item.first == allowed; });
  };

  if (route == "model") {
    if (segments.size() != 1 || !isValidModelID(segments[0]) || !onlyNames("variant")) return std::nullopt;
    std::optional<std::string> variant;
    if (auto it = query.find("variant"); it != query.end()) {
      // An empty variant fails this test, so "?variant=" refuses the link and does not count as no
      // variant.
      if (!isValidModelID(it->second)) return std::nullopt;
      variant = it->second;
    }
    return DeepLinkRoute{Model{segments[0], variant}};
  }
  if (route == "hf") {
    if (segments.size() != 2 || !query.empty() || !isValidRepoComponent(segments[0]) ||
        !isValidRepoComponent(segments[1]))
      return std::nullopt;
    return DeepLinkRoute{HF{segments[0], segments[1]}};
  }
  if (route == "chat") {
    if (!segments.empty() || !onlyNames("prompt")) return std::nullopt;
    // A link without a prompt is valid and opens a chat with an empty draft.
    std::string prompt = query.count("prompt") ? query["prompt"] : std::string();
    // The limit applies to the count from TextUnits, not to bytes, while the check below goes by
    // code point.
    if (TextUnits::characterCount(prompt) > maxPromptLength) return std::nullopt;
    for (char32_t c : TextUnits::codePoints(prompt))
      if (!isAllowedPromptCharacter(c)) return std::nullopt;
    return DeepLinkRoute{Chat{std::move(prompt)}};
  }
  if (route == "session") {
    if (segments.size() != 1 || !query.empty()) return std::nullopt;
    auto id = UUID::parse(segments[0]);
    if (!id) return std::nullopt;
    return DeepLinkRoute{Session{*id}};
  }
  if (route == "settings") {
    if (segments.size() > 1 || !query.empty()) return std::nullopt;
    // No section in the path means the general one, but an unknown section name refuses the link.
    if (segments.empty()) return DeepLinkRoute{Settings{SettingsSection::general}};
    std::string name = textcoding::asciiLowercased(segments[0]);
    // Lets underscores stand for dashes, so "Some_Name" is looked up as "some-name".
    std::replace(name.begin(), name.end(), '_', '-');
    if (auto section = fromRawValue<SettingsSection>(name)) return DeepLinkRoute{Settings{*section}};
    if (name == "huggingface" || name == "hf") return DeepLinkRoute{Settings{SettingsSection::huggingFace}};
    return std::nullopt;
  }
  return std::nullopt;
}

// Looked up by the variant's index, so the names must stay in the order of its alternatives.
std::string_view DeepLinkRoute::kindName() const {
  static constexpr std::array<std::string_view, 5> names{"model", "hf", "chat", "session", "settings"};
  return names[value.index()];
}

namespace DeepLinkNavigator {

// Readiness is tested before the route is looked at, so a link is held whatever its kind. For
// users without power mode, a model's variant is dropped, a repository link becomes an
// explanation, and a power-only settings section becomes the general one.
DeepLinkAction action(const DeepLinkRoute& route, bool isPowerUser, bool isReady) {
  using A = DeepLinkAction;
  if (!isReady) return A{A::Hold{}};
  return std::visit(Overloaded{
                        [&](const DeepLinkRoute::Model& m) {
                          return A{A::ShowModel{m.id, isPowerUser ? m.variant : std::nullopt}};
                        },
                        [&](const DeepLinkRoute::HF& h) {
                          if (!isPowerUser) return A{A::ExplainHuggingFaceNeedsPower{}};
                          return A{A::ShowHuggingFace{h.org + "/" + h.repo}};
                        },
                        [](const DeepLinkRoute::Chat& c) { return A{A::NewChat{c.prompt}}; },
                        [](const DeepLinkRoute::Session& s) { return A{A::OpenSession{s.id}}; },
                        [&](const DeepLinkRoute::Settings& s) {
                          bool allowed = isPowerUser || !isPowerOnly(s.section);
                          return A{A::OpenSettings{allowed ? s.section : SettingsSection::general}};
                        },
                    },
                    route.value);
}

// The host must not be null.
void handle(const DeepLinkRoute& route, const std::shared_ptr<DeepLinkNavigating>& host) {
  using A = DeepLinkAction;
  auto decided = action(route, host->isPowerUser(), host->isReadyForLinks());
  // A held link is not noted yet; it is noted when it is resumed and acted on, so waiting does not
  // count it twice.
  if (!std::holds_alternative<A::Hold>(decided.value)) host->noteDeepLinkFollowed(route);
  std::visit(Overloaded{
                 [&](const A::Hold&) { host->setPendingDeepLink(route); },
                 [&](const A::ShowModel& m) {
                   host->showModelsArea();
                   host->setDeepLinkTarget(DeepLinkTarget(DeepLinkTarget::Model{m.id, m.variant}));
                 },
                 [&](const A::ShowHuggingFace& h) {
                   host->showModelsArea();
                   host->setDeepLinkTarget(DeepLinkTarget(DeepLinkTarget::HuggingFace{h.repo}));
                 },
                 [&](const A::ExplainHuggingFaceNeedsPower&) {
                   host->showModelsArea();
                   host->setDeepLinkNotice(std::string(huggingFaceNeedsPowerNotice));
                 },
                 [&](const A::NewChat& c) {
                   // The callback holds the host weakly, so a host that stores it does not keep
                   // itself alive. If the host is gone when it runs, the draft is dropped. The
                   // draft is copied in because the decision is local to this call.
                   std::weak_ptr<DeepLinkNavigating> weakHost = host;
                   host->startNewChat([weakHost, draft = c.draft] {
                     if (auto strong = weakHost.lock())
                       strong->setDeepLinkTarget(DeepLinkTarget(DeepLinkTarget::ChatDraft{draft}));
                   });
                 },
                 [&](const A::OpenSession& s) { host->openSession(s.id); },
                 [&](const A::OpenSettings& s) {
                   // The tab is chosen before the settings are shown.
                   host->setSettingsTab(s.section);
                   host->showSettings();
                 },
             },
             decided.value);
}

// Does nothing without a parked link, and leaves it parked while the host is not ready.
void resumePending(const std::shared_ptr<DeepLinkNavigating>& host) {
  auto pending = host->pendingDeepLink();
  if (!pending || !host->isReadyForLinks()) return;
  // Cleared before handling, because handling may park the link again if the host stops being
  // ready; clearing afterwards would lose it. The local copy keeps the route usable.
  host->setPendingDeepLink(std::nullopt);
  handle(*pending, host);
}

}  // namespace DeepLinkNavigator

}  // namespace OrvaneCore

namespace {

// Multiplies first, then combines by exclusive or, so swapping two parts, such as organisation and
// repository, normally changes the result.
std::size_t mix(std::size_t h, std::size_t v) { return h * 1000003u ^ v; }
std::size_t hashText(const std::string& s) { return std::hash<std::string>{}(s); }
// The added 1 keeps absent text apart from text that hashes to 0.
std::size_t hashOptional(const std::optional<std::string>& s) { return s ? hashText(*s) + 1 : 0; }

}  // namespace

std::size_t std::hash<OrvaneCore::DeepLinkRoute>::operator()(const OrvaneCore::DeepLinkRoute& r) const noexcept {
  using R = OrvaneCore::DeepLinkRoute;
  // Starts from the alternative's index, so routes of different kinds with the same text normally
  // hash apart.
  std::size_t h = r.value.index();
  std::visit(OrvaneCore::Overloaded{
                 [&](const R::Model& m) { h = mix(mix(h, hashText(m.id)), hashOptional(m.variant)); },
                 [&](const R::HF& x) { h = mix(mix(h, hashText(x.org)), hashText(x.repo)); },
                 [&](const R::Chat& c) { h = mix(h, hashText(c.prompt)); },
                 [&](const R::Session& s) { h = mix(h, std::hash<OrvaneCore::UUID>{}(s.id)); },
                 [&](const R::Settings& s) { h = mix(h, static_cast<std::size_t>(s.section)); },
             },
             r.value);
  return h;
}

std::size_t std::hash<OrvaneCore::DeepLinkAction>::operator()(const OrvaneCore::DeepLinkAction& a) const noexcept {
  using A = OrvaneCore::DeepLinkAction;
  // The two alternatives without data hash to their index alone.
  std::size_t h = a.value.index();
  std::visit(OrvaneCore::Overloaded{
                 [](const A::Hold&) {},
                 [](const A::ExplainHuggingFaceNeedsPower&) {},
                 [&](const A::ShowModel& m) { h = mix(mix(h, hashText(m.id)), hashOptional(m.variant)); },
                 [&](const A::ShowHuggingFace& x) { h = mix(h, hashText(x.repo)); },
                 [&](const A::NewChat& c) { h = mix(h, hashText(c.draft)); },
                 [&](const A::OpenSession& s) { h = mix(h, std::hash<OrvaneCore::UUID>{}(s.id)); },
                 [&](const A::OpenSettings& s) { h = mix(h, static_cast<std::size_t>(s.section)); },
             },
             a.value);
  return h;
}
