// The root state's usage reports: setting telemetry up at launch, applying
// the user's consent, the launch with its hardware snapshot once per
// application version, chat turns, the end of onboarding and opened links.
// Everything goes through the telemetry interface, whose hub drops it unless
// consent is granted; the launch events are also held back here until the
// stored consent is "granted".
#include <HardwareKit/HardwareSnapshot.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/telemetry/UsageReports.hpp>

namespace Orvane {

namespace {

bool setupFinished(const AppSettings& settings) {
  return settings.onboardingStep() == std::optional<std::string>("done");
}

}  // namespace

void AppState::startTelemetry() {
  telemetry().setRedactor(reportRedactor(modelsRoot().url(), knownSecrets()));
  if (!chatCalls.reportChatTurn) {
    chatCalls.reportChatTurn = [weak = weak_from_this()](const EngineKit::LoadedModel& model, UUID thread,
                                                         const ChatKit::TurnStats& stats,
                                                         const std::vector<ChatKit::StoredAttachment>& attachments) {
      if (auto state = weak.lock()) state->reportChatTurnUsage(model, thread, stats, attachments);
    };
  }
  // Nothing is applied or sent before the first-run setup has ended.
  if (!setupFinished(settings())) return;
  telemetry().setConsent(settings().telemetryConsent());
  reportLaunch();
}

void AppState::reportLaunch() {
  if (settings().telemetryConsent() != TelemetryConsent::granted) return;
  const std::string version = reportedAppVersion();
  const HardwareKit::HardwareSnapshot hardware =
      services_.hardware ? *services_.hardware : HardwareKit::HardwareSnapshot{};
  telemetry().report(appOpenEvent(version, settings().mode() == AppMode::power, hardware.osVersion));
  if (defaults().string(std::string(hardwareSnapshotVersionKey)) == version) return;
  defaults().set(std::string(hardwareSnapshotVersionKey), sys::SettingValue(version));
  telemetry().report(hardwareSnapshotEvent(hardware));
}

void AppState::setTelemetryConsent(TelemetryConsent consent) {
  const TelemetryConsent old = settings().telemetryConsent();
  settings().telemetryConsent.set(consent);
  if (!setupFinished(settings())) return;
  telemetry().setConsent(consent);
  if (consent == TelemetryConsent::granted && old != TelemetryConsent::granted) reportLaunch();
}

void AppState::syncTelemetryConsent() {
  const TelemetryConsent stored = settings().telemetryConsent();
  if (stored == telemetry().consent()) return;
  telemetry().setConsent(stored);
  reportLaunch();
}

void AppState::reportOnboardingComplete() {
  const auto& useCase = settings().useCase();
  const HardwareKit::HardwareSnapshot hardware =
      services_.hardware ? *services_.hardware : HardwareKit::HardwareSnapshot{};
  telemetry().report(onboardingCompleteEvent(settings().mode() == AppMode::power,
                                             useCase ? std::string(OrvaneCore::rawValue(*useCase)) : std::string(),
                                             hardware));
}

void AppState::reportChatTurnUsage(const EngineKit::LoadedModel& model, const UUID& thread,
                                   const ChatKit::TurnStats& stats,
                                   const std::vector<ChatKit::StoredAttachment>& attachments) {
  const auto threads = chats.threads();
  const auto found = std::ranges::find(threads, thread, &ChatKit::ChatThread::id);
  if (found == threads.end() || found->isPrivate) return;
  telemetry().report(
      chatTurnEvent(model.engine.id, reportedModel(model.request.modelID.rawValue()), stats, attachments));
}

void AppState::reportDeepLink(std::string_view kind, const std::optional<std::string>& catalogueModelID) {
  auto event = deepLinkEvent(kind, catalogueModelID);
  if (!event) return;
  telemetry().report(*event);
  telemetry().report(TelemetryKit::TelemetryEvent::FeatureUsed{TelemetryKit::TelemetryFeature::deeplink});
}

std::optional<std::string> AppState::reportedModel(std::string_view libraryModelID) const {
  const auto library = models.libraryModels();
  const auto model = std::ranges::find(library, libraryModelID, &StorageKit::LocalModel::id);
  if (model == library.end() || !model->catalogueModelID) return std::nullopt;
  const auto& catalogue = downloads.catalogue().catalogue;
  if (!catalogue) return std::nullopt;
  for (const auto& entry : catalogue->models)
    for (const auto& variant : entry.variants)
      if (variant.id == model->id) return model->id;
  return std::nullopt;
}

}  // namespace Orvane
