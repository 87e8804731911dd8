// The usage events the root state builds from its own records, as plain
// functions: the launch and hardware events, chat turns, opened links, and
// the answer to an update prompt. Coarse classes only: model references
// that name catalogue models and nothing else, the chip's family, the
// memory tier. Included by the files that send them, never by headers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ChatKit/records/StoredAttachment.hpp>
#include <ChatKit/records/TurnStats.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <OrvaneCore/UserFacingError.hpp>
#include <TelemetryKit/TelemetryEvent.hpp>

#include <Orvane/telemetry/Telemetry.hpp>

namespace Orvane {

// The redactor of every report: the user's home folder ($HOME), the models
// folder and the known secrets, strict.
Redactor reportRedactor(const std::filesystem::path& modelsRoot, std::vector<std::string> secrets);

// The class of an engine crash: "oom" for a model that needed more memory,
// "startup" for an engine that did not start, else by the exit status:
// "signal" above 128 (compared unsigned, so negative statuses count),
// "other" for 0, "exit" for the rest.
std::string engineCrashClass(const OrvaneCore::UserFacingError& error, std::int32_t exitCode);

// The class of a failed download: disk full, cancelled (a failure whose
// reason mentions "cancel" in any case), network, http, checksum or other.
DownloadErrorClass downloadErrorClass(const OrvaneCore::UserFacingError& error);

// The application's version as its reports name it: the build's version
// text, "unknown" without one.
std::string reportedAppVersion();
// The first three numbers of a system version ("6.1.0-18-amd64" gives
// "6.1.0"), each missing one as 0.
std::string reportedOSVersion(std::string_view version);
// The chip family's display name ("Apple M3 Pro"), else "other".
std::string reportedChip(const HardwareKit::HardwareSnapshot& hardware);

TelemetryKit::TelemetryEvent appOpenEvent(std::string appVersion, bool power, std::string_view osVersion);
TelemetryKit::TelemetryEvent hardwareSnapshotEvent(const HardwareKit::HardwareSnapshot& hardware);
TelemetryKit::TelemetryEvent onboardingCompleteEvent(bool power, std::string useCase,
                                                     const HardwareKit::HardwareSnapshot& hardware);
// `variant`: the model's catalogue identifier; none for a model the
// catalogue does not know.
TelemetryKit::TelemetryEvent chatTurnEvent(OrvaneCore::EngineID engine, const std::optional<std::string>& variant,
                                           const ChatKit::TurnStats& stats,
                                           const std::vector<ChatKit::StoredAttachment>& attachments);
// For the link kinds "model", "hf", "chat" and "settings"; nothing for any
// other (a session link). The model only for a model link: catalogue with
// the given identifier, else local.
std::optional<TelemetryKit::TelemetryEvent> deepLinkEvent(std::string_view kind,
                                                          const std::optional<std::string>& catalogueModelID);

// ---- Updates. This system is updated by its package manager, so no update
// source runs here; the rules below serve one added later.
enum class UpdateChoice { install, later, skip };
// "install", "later" and "skip"; nothing for any other text.
std::optional<UpdateChoice> updateChoice(std::string_view raw);
// An update prompt's answers as the choice they report.
enum class UpdatePromptAnswer { install, skip, dismiss };
UpdateChoice updateChoice(UpdatePromptAnswer answer);
// "beta" only for power users who turned beta updates on.
std::vector<std::string> allowedUpdateChannels(bool betaUpdates, const std::optional<std::string>& modeText);
// `current` none: "unknown".
TelemetryKit::TelemetryEvent updatePromptEvent(const std::optional<std::string>& current, std::string offered,
                                               UpdateChoice choice);

// The application's update interface: on this system nothing checks and
// nothing prompts.
struct AppUpdater {
  bool canCheckForUpdates() const { return false; }
};

}  // namespace Orvane
