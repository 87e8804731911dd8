// "orvane://" links: the five routes (a catalogue model, a Hugging Face
// repository, a new chat with a prompt, an agent session, a settings
// section), their strict parsing (a link that does not fit exactly is
// refused whole), the decision what to do with a route, and carrying it out
// on the application's root state through DeepLinkNavigating.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "OrvaneCore/coding/RawValueEnum.hpp"
#include "OrvaneCore/ids/UUID.hpp"

namespace OrvaneCore {

// True as soon as one character of `text` is not a lower-case ASCII letter, an
// ASCII digit, "-", "." or "_"; false for an empty text. The character test of
// catalogue model identifiers (deep links, usage reports).
bool containsNonSlugCharacter(std::string_view text);

enum class SettingsSection {
  general,
  chat,
  appearance,
  models,
  engines,
  storage,
  huggingFace,
  skills,
  memory,
  agent,
  developer,
  webSearch,
  privacy,
};

template <>
struct RawValues<SettingsSection> {
  using S = SettingsSection;
  static constexpr std::string_view typeName = "SettingsSection";
  static constexpr std::array<std::pair<S, std::string_view>, 13> table{{
      {S::general, "general"},
      {S::chat, "chat"},
      {S::appearance, "appearance"},
      {S::models, "models"},
      {S::engines, "engines"},
      {S::storage, "storage"},
      {S::huggingFace, "hugging-face"},
      {S::skills, "skills"},
      {S::memory, "memory"},
      {S::agent, "agent"},
      {S::developer, "developer"},
      {S::webSearch, "web-search"},
      {S::privacy, "privacy"},
  }};
};

constexpr bool isPowerOnly(SettingsSection s) {
  return s == SettingsSection::models || s == SettingsSection::agent || s == SettingsSection::developer;
}

struct DeepLinkRoute {
  struct Model {
    std::string id;
    std::optional<std::string> variant;
    bool operator==(const Model&) const = default;
  };
  struct HF {
    std::string org;
    std::string repo;
    bool operator==(const HF&) const = default;
  };
  struct Chat {
    std::string prompt;
    bool operator==(const Chat&) const = default;
  };
  struct Session {
    UUID id;
    bool operator==(const Session&) const = default;
  };
  struct Settings {
    SettingsSection section = SettingsSection::general;
    bool operator==(const Settings&) const = default;
  };

  std::variant<Model, HF, Chat, Session, Settings> value;

  static constexpr std::size_t maxURLLength = 32768;    // bytes of the link
  static constexpr std::size_t maxPromptLength = 8000;  // characters

  // The route of a link, or nothing when any rule refuses it.
  static std::optional<DeepLinkRoute> parse(std::string_view url);
  static bool isValidModelID(std::string_view text);
  static bool isValidRepoComponent(std::string_view text);

  // "model", "hf", "chat", "session" or "settings".
  std::string_view kindName() const;

  bool operator==(const DeepLinkRoute&) const = default;
};

struct DeepLinkAction {
  struct Hold {
    bool operator==(const Hold&) const = default;
  };
  struct ShowModel {
    std::string id;
    std::optional<std::string> variant;
    bool operator==(const ShowModel&) const = default;
  };
  struct ShowHuggingFace {
    std::string repo;  // owner "/" name
    bool operator==(const ShowHuggingFace&) const = default;
  };
  struct ExplainHuggingFaceNeedsPower {
    bool operator==(const ExplainHuggingFaceNeedsPower&) const = default;
  };
  struct NewChat {
    std::string draft;
    bool operator==(const NewChat&) const = default;
  };
  struct OpenSession {
    UUID id;
    bool operator==(const OpenSession&) const = default;
  };
  struct OpenSettings {
    SettingsSection section = SettingsSection::general;
    bool operator==(const OpenSettings&) const = default;
  };

  std::variant<Hold, ShowModel, ShowHuggingFace, ExplainHuggingFaceNeedsPower, NewChat, OpenSession, OpenSettings>
      value;

  bool operator==(const DeepLinkAction&) const = default;
};

// What the main window shows next. Every target made is new (its own id), so
// showing the same thing twice still changes the value.
struct DeepLinkTarget {
  struct Model {
    std::string id;
    std::optional<std::string> variant;
    bool operator==(const Model&) const = default;
  };
  struct HuggingFace {
    std::string repo;
    bool operator==(const HuggingFace&) const = default;
  };
  struct ChatDraft {
    std::string text;
    bool operator==(const ChatDraft&) const = default;
  };
  using Kind = std::variant<Model, HuggingFace, ChatDraft>;

  explicit DeepLinkTarget(Kind k) : id(UUID::random()), kind(std::move(k)) {}

  UUID id;
  Kind kind;

  bool operator==(const DeepLinkTarget&) const = default;
};

// The application's root state as the navigator drives it (main thread).
class DeepLinkNavigating {
 public:
  virtual ~DeepLinkNavigating() = default;

  virtual bool isPowerUser() const = 0;
  virtual bool isReadyForLinks() const = 0;
  virtual std::optional<DeepLinkRoute> pendingDeepLink() const = 0;
  virtual void setPendingDeepLink(std::optional<DeepLinkRoute> route) = 0;
  virtual std::optional<DeepLinkTarget> deepLinkTarget() const = 0;
  virtual void setDeepLinkTarget(std::optional<DeepLinkTarget> target) = 0;
  virtual std::optional<std::string> deepLinkNotice() const = 0;
  virtual void setDeepLinkNotice(std::optional<std::string> notice) = 0;
  virtual SettingsSection settingsTab() const = 0;
  virtual void setSettingsTab(SettingsSection section) = 0;
  virtual void showModelsArea() = 0;
  // Calls `then` once the new chat is in place.
  virtual void startNewChat(std::function<void()> then) = 0;
  virtual void openSession(const UUID& id) = 0;
  virtual void showSettings() = 0;
  virtual void noteDeepLinkFollowed(const DeepLinkRoute& route) = 0;
};

namespace DeepLinkNavigator {

inline constexpr std::string_view huggingFaceNeedsPowerNotice =
    "Browsing Hugging Face is for power users. Switch to Power user in Settings \u2192 General to open this link.";

DeepLinkAction action(const DeepLinkRoute& route, bool isPowerUser, bool isReady);
// Follows the route now, or holds it (replacing any held route) until the
// application is ready. The new-chat continuation keeps the host weakly.
void handle(const DeepLinkRoute& route, const std::shared_ptr<DeepLinkNavigating>& host);
// Follows the held route once the host is ready.
void resumePending(const std::shared_ptr<DeepLinkNavigating>& host);

}  // namespace DeepLinkNavigator

}  // namespace OrvaneCore

template <>
struct std::hash<OrvaneCore::DeepLinkRoute> {
  std::size_t operator()(const OrvaneCore::DeepLinkRoute& r) const noexcept;
};
template <>
struct std::hash<OrvaneCore::DeepLinkAction> {
  std::size_t operator()(const OrvaneCore::DeepLinkAction& a) const noexcept;
};
