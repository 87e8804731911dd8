// The closed list of usage events the application may send. An event's
// payload may hold exact and free-form values; its parameters hold only fixed
// words, bucket labels, small counts and truth values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <OrvaneCore/ids/EngineID.hpp>
#include <OrvaneCore/coding/RawValueEnum.hpp>

#include "TelemetryKit/TelemetrySanitizer.hpp"
#include "TelemetryKit/TelemetryValue.hpp"

namespace TelemetryKit {

using OrvaneCore::EngineID;

// Enumerators leave the application as the words in the RawValues tables at the end of this
// header, so a new enumerator needs a row there as well.
enum class TelemetryMode { beginner, power };
// The words are independent of the C++ names: diskFull is sent as "disk_full", and renaming the
// enumerator would leave that word unchanged.
enum class DownloadErrorClass { network, diskFull, checksum, http, cancelled, other };
enum class LoadErrorClass { oom, unsupportedArch, badFile, other };
// Sent next to the raw exit code in the crash event; neither is derived from the other here.
enum class EngineCrashClass { oom, signal, exit, startup, other };
enum class TelemetryFeature {
  apiServer,
  agent,
  privateChat,
  exportChat,
  importLMStudio,
  importOllama,
  storageMove,
  deeplink,
  codeMode,
  projectAdd
};
enum class DeepLinkKind { model, hf, chat, settings };
enum class UpdatePromptAction { install, later, skip, dismiss };

// The facts of one model load, shared by the three load events.
struct ModelLoadInfo {
  // Reported through ModelRef, so a model outside the catalogue shows up as "local" or "hf_browse"
  // and not by its own name.
  ModelRef variant;
  EngineID engine = EngineID::llamaCpp;
  // Held as given. When sent, it must pass the version rule, which needs at least one digit;
  // otherwise it becomes "redacted", or "none" when blank.
  std::string engineVersion;
  // The exact length stays in the payload; parameters() sends its bucket.
  std::int64_t context = 0;
  // Free text here, compared with the sanitizer's closed sets when sent. The match is
  // case-sensitive, so "F16" would be sent as "other".
  std::string kvQuant;
  std::string fitLabel;

  TelemetryParameters parameters() const;
  bool operator==(const ModelLoadInfo&) const = default;
};

struct TelemetryEvent {
  struct AppOpen {
    std::string appVersion;
    TelemetryMode mode = TelemetryMode::beginner;
    std::string osVersion;
    bool operator==(const AppOpen&) const = default;
  };
  struct OnboardingComplete {
    TelemetryMode mode = TelemetryMode::beginner;
    // All three are reduced when sent: useCase to a listed word, tier to a number of one to four
    // digits, chipFamily to an "M" chip name. Text that does not fit becomes "other".
    std::string useCase, tier, chipFamily;
    bool operator==(const OnboardingComplete&) const = default;
  };
  struct HardwareSnapshot {
    // "Apple M2 Pro" is sent as it stands, whereas a name of another shape becomes "other".
    std::string chip;
    // The free space is exact here and becomes a bucket label in the parameters.
    std::int64_t ramGB = 0, gpuCores = 0, freeDiskBytes = 0;
    bool operator==(const HardwareSnapshot&) const = default;
  };
  // One template reads this struct and the two after it, so their shared fields must keep the same
  // names.
  struct ModelDownloadStart {
    ModelRef model, variant;
    EngineID engine = EngineID::llamaCpp;
    std::int64_t sizeBytes = 0;
    bool operator==(const ModelDownloadStart&) const = default;
  };
  struct ModelDownloadComplete {
    ModelRef model, variant;
    EngineID engine = EngineID::llamaCpp;
    std::int64_t sizeBytes = 0;
    // Exact seconds, bucketed when sent. The start event has no such field because nothing has
    // elapsed yet.
    double durationSeconds = 0;
    bool operator==(const ModelDownloadComplete&) const = default;
  };
  struct ModelDownloadFail {
    ModelRef model, variant;
    EngineID engine = EngineID::llamaCpp;
    std::int64_t sizeBytes = 0;
    double durationSeconds = 0;
    DownloadErrorClass error = DownloadErrorClass::other;
    bool operator==(const ModelDownloadFail&) const = default;
  };
  // Wraps the shared load facts without adding a field, so that the start of a load is a type of
  // its own in the variant.
  struct ModelLoadStart {
    ModelLoadInfo load;
    bool operator==(const ModelLoadStart&) const = default;
  };
  struct ModelLoadComplete {
    ModelLoadInfo load;
    double durationMilliseconds = 0;
    bool operator==(const ModelLoadComplete&) const = default;
  };
  struct ModelLoadFail {
    ModelLoadInfo load;
    // Milliseconds, unlike the download events, which count seconds; the two go through different
    // bucket functions.
    double durationMilliseconds = 0;
    LoadErrorClass error = LoadErrorClass::other;
    bool operator==(const ModelLoadFail&) const = default;
  };
  struct ChatTurn {
    EngineID engine = EngineID::llamaCpp;
    ModelRef variant;
    double tokensPerSecond = 0;
    std::int64_t promptTokens = 0;
    bool hasImage = false, hasDocument = false;
    // Sent as a number, with a negative value raised to zero.
    std::int64_t toolsUsed = 0;
    bool operator==(const ChatTurn&) const = default;
  };
  struct EngineCrash {
    EngineID engine = EngineID::llamaCpp;
    std::string engineVersion;
    // Sent unchanged, sign included.
    std::int32_t exitCode = 0;
    EngineCrashClass error = EngineCrashClass::other;
    bool operator==(const EngineCrash&) const = default;
  };
  struct EngineUpdate {
    EngineID engine = EngineID::llamaCpp;
    // Each goes through the version rule on its own, so one may be sent as "redacted" while the
    // other passes.
    std::string from, to;
    bool success = false;
    bool operator==(const EngineUpdate&) const = default;
  };
  struct FeatureUsed {
    TelemetryFeature feature = TelemetryFeature::apiServer;
    bool operator==(const FeatureUsed&) const = default;
  };
  struct AgentTurn {
    // Sent as "ask", "auto" or "model_decides"; other text becomes "other", and blank text "none".
    std::string permissionMode;
    std::int64_t toolCalls = 0, approvals = 0, denials = 0, rewinds = 0;
    bool operator==(const AgentTurn&) const = default;
  };
  struct DeeplinkOpen {
    DeepLinkKind kind = DeepLinkKind::model;
    // Empty when the link names no model, and then the parameters carry no "model_id" key.
    std::optional<ModelRef> model;
    bool operator==(const DeeplinkOpen&) const = default;
  };
  struct AppUpdatePrompt {
    std::string from, to;
    UpdatePromptAction action = UpdatePromptAction::dismiss;
    bool operator==(const AppUpdatePrompt&) const = default;
  };

  // Holds the exact payload of one event. A new alternative also needs an overload in the name
  // visitor and in the parameter visitor, or std::visit does not compile.
  std::variant<AppOpen, OnboardingComplete, HardwareSnapshot, ModelDownloadStart, ModelDownloadComplete,
               ModelDownloadFail, ModelLoadStart, ModelLoadComplete, ModelLoadFail, ChatTurn, EngineCrash, EngineUpdate,
               FeatureUsed, AgentTurn, DeeplinkOpen, AppUpdatePrompt>
      value;

  // Deliberately not explicit, so a payload can be passed straight to a function that takes a
  // TelemetryEvent. The template accepts any type at overload resolution; one the variant cannot
  // be built from fails inside the constructor. Declaring it also removes the default constructor,
  // so an event starts with a payload.
  template <class E>
  TelemetryEvent(E e) : value(std::move(e)) {}

  // "app_open", "model_load_fail", ...
  std::string name() const;
  // Reduces the payload to what may be sent; the payload itself stays unchanged.
  TelemetryParameters parameters() const;

  // Compares exact payloads, not what is sent: use cases "x" and "y" both go out as "other", yet
  // the two events differ.
  bool operator==(const TelemetryEvent&) const = default;
};

// "mlx" or "llama.cpp".
std::string engineWord(EngineID engine);

}  // namespace TelemetryKit

template <>
struct OrvaneCore::RawValues<TelemetryKit::TelemetryMode> {
  static constexpr std::string_view typeName = "TelemetryMode";
  // The array size is written by hand and must equal the number of rows. With too few rows the
  // rest would be filled with the first enumerator and an empty word; with too many the table does
  // not compile.
  static constexpr std::array<std::pair<TelemetryKit::TelemetryMode, std::string_view>, 2> table{{
      {TelemetryKit::TelemetryMode::beginner, "beginner"},
      {TelemetryKit::TelemetryMode::power, "power"},
  }};
};

template <>
struct OrvaneCore::RawValues<TelemetryKit::DownloadErrorClass> {
  using E = TelemetryKit::DownloadErrorClass;
  static constexpr std::string_view typeName = "DownloadErrorClass";
  static constexpr std::array<std::pair<E, std::string_view>, 6> table{{
      {E::network, "network"},
      {E::diskFull, "disk_full"},
      {E::checksum, "checksum"},
      {E::http, "http"},
      {E::cancelled, "cancelled"},
      {E::other, "other"},
  }};
};

template <>
struct OrvaneCore::RawValues<TelemetryKit::LoadErrorClass> {
  using E = TelemetryKit::LoadErrorClass;
  static constexpr std::string_view typeName = "LoadErrorClass";
  // "oom" and "other" also occur in the engine crash table, so a word identifies an error only
  // together with its event.
  static constexpr std::array<std::pair<E, std::string_view>, 4> table{{
      {E::oom, "oom"},
      {E::unsupportedArch, "unsupported_arch"},
      {E::badFile, "bad_file"},
      {E::other, "other"},
  }};
};

template <>
struct OrvaneCore::RawValues<TelemetryKit::EngineCrashClass> {
  using E = TelemetryKit::EngineCrashClass;
  static constexpr std::string_view typeName = "EngineCrashClass";
  static constexpr std::array<std::pair<E, std::string_view>, 5> table{{
      {E::oom, "oom"},
      {E::signal, "signal"},
      {E::exit, "exit"},
      {E::startup, "startup"},
      {E::other, "other"},
  }};
};

template <>
struct OrvaneCore::RawValues<TelemetryKit::TelemetryFeature> {
  using E = TelemetryKit::TelemetryFeature;
  static constexpr std::string_view typeName = "TelemetryFeature";
  // exportChat is sent as plain "export", so the words cannot be worked out from the enumerator
  // names.
  static constexpr std::array<std::pair<E, std::string_view>, 10> table{{
      {E::apiServer, "api_server"},
      {E::agent, "agent"},
      {E::privateChat, "private_chat"},
      {E::exportChat, "export"},
      {E::importLMStudio, "import_lmstudio"},
      {E::importOllama, "import_ollama"},
      {E::storageMove, "storage_move"},
      {E::deeplink, "deeplink"},
      {E::codeMode, "code_mode"},
      {E::projectAdd, "project_add"},
  }};
};

template <>
struct OrvaneCore::RawValues<TelemetryKit::DeepLinkKind> {
  using E = TelemetryKit::DeepLinkKind;
  static constexpr std::string_view typeName = "DeepLinkKind";
  static constexpr std::array<std::pair<E, std::string_view>, 4> table{{
      {E::model, "model"},
      {E::hf, "hf"},
      {E::chat, "chat"},
      {E::settings, "settings"},
  }};
};

template <>
struct OrvaneCore::RawValues<TelemetryKit::UpdatePromptAction> {
  using E = TelemetryKit::UpdatePromptAction;
  static constexpr std::string_view typeName = "UpdatePromptAction";
  // These words go out under the "action" key of the update prompt event.
  static constexpr std::array<std::pair<E, std::string_view>, 4> table{{
      {E::install, "install"},
      {E::later, "later"},
      {E::skip, "skip"},
      {E::dismiss, "dismiss"},
  }};
};
