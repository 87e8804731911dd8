// The root state's usage reports and the diagnostics export: setting
// telemetry up at launch, applying the user's consent, the launch with its
// hardware snapshot once per application version, chat turns and the end of
// onboarding; and the diagnostics zip written where the person chooses.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <OrvaneCore/ids/UUID.hpp>

#include <Orvane/state/AppMode.hpp>

namespace ChatKit {
struct TurnStats;
struct StoredAttachment;
}  // namespace ChatKit
namespace EngineKit {
struct LoadedModel;
}

namespace Orvane {

class AppState;

class TelemetryFlow {
 public:
  static constexpr std::string_view hardwareSnapshotVersionKey = "orvane.telemetry.hardwareSnapshotVersion";

  explicit TelemetryFlow(AppState& state) : state_(state) {}
  TelemetryFlow(const TelemetryFlow&) = delete;
  TelemetryFlow& operator=(const TelemetryFlow&) = delete;

  void startTelemetry();
  void reportLaunch();
  void setTelemetryConsent(TelemetryConsent consent);
  void syncTelemetryConsent();
  void reportOnboardingComplete();
  // Reports a finished chat turn; private chats and unlisted threads are not.
  void reportChatTurnUsage(const EngineKit::LoadedModel& model, const OrvaneCore::UUID& thread,
                           const ChatKit::TurnStats& stats, const std::vector<ChatKit::StoredAttachment>& attachments);
  // Asks where to save the diagnostics zip, then writes it in the background;
  // the outcome shows the file or an alert.
  void exportDiagnostics(std::filesystem::path zipProgram = "/usr/bin/zip");

  // What usage reports read and leave out (TelemetryReports.cpp,
  // KnownSecrets.cpp): a followed link's report, the model a report may name
  // and the secrets every report leaves out.
  void reportDeepLink(std::string_view kind, const std::optional<std::string>& catalogueModelID);
  // The catalogue identifier a report may name a library model by; none for
  // a model the catalogue does not know.
  std::optional<std::string> reportedModel(std::string_view libraryModelID) const;
  // The stored secrets, read through the secrets service (the user's secret
  // store when none is given).
  std::vector<std::string> knownSecrets() const;

 private:
  AppState& state_;
};

}  // namespace Orvane
