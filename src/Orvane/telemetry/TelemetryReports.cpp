// The root state's usage reports: setting telemetry up at launch, applying
// the user's consent, the launch with its hardware snapshot once per
// application version, chat turns, the end of onboarding and opened links.
// Everything goes through the telemetry interface, whose hub drops it unless
// consent is granted; the launch events are also held back here until the
// stored consent is "granted".
#include <HardwareKit/HardwareSnapshot.hpp>

#include <Orvane/telemetry/TelemetryFlow.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/telemetry/UsageReports.hpp>

namespace Orvane {

namespace {

// The comparison is between optionals, so a step that was never stored is unequal to "done" and
// counts as unfinished.
bool setupFinished(const AppSettings& settings) {
  return settings.onboardingStep() == std::optional<std::string>("done");
}

}  // namespace

void TelemetryFlow::startTelemetry() {
  // The redactor is installed before consent is applied and the launch reported, so that it
  // already covers those events. It is set even when setup is unfinished and the method returns
  // below.
  state_.telemetry().setRedactor(reportRedactor(state_.modelsRoot().url(), knownSecrets()));
  // Nothing is applied or sent before the first-run setup has ended.
  if (!setupFinished(state_.settings())) return;
  state_.telemetry().setConsent(state_.settings().telemetryConsent());
  reportLaunch();
}

void TelemetryFlow::reportLaunch() {
  if (state_.settings().telemetryConsent() != TelemetryConsent::granted) return;
  const std::string version = reportedAppVersion();
  const HardwareKit::HardwareSnapshot hardware =
      state_.services().hardware ? *state_.services().hardware : HardwareKit::HardwareSnapshot{};
  state_.telemetry().report(appOpenEvent(version, state_.settings().mode() == AppMode::power, hardware.osVersion));
  // The open event above goes out on every call, the snapshot only when the version differs from
  // the stored one. With "1.2" stored and "1.3" running, "1.3" is stored and the snapshot sent;
  // the next launch of "1.3" stops here.
  if (state_.defaults().string(std::string(hardwareSnapshotVersionKey)) == version) return;
  state_.defaults().set(std::string(hardwareSnapshotVersionKey), sys::SettingValue(version));
  state_.telemetry().report(hardwareSnapshotEvent(hardware));
}

void TelemetryFlow::setTelemetryConsent(TelemetryConsent consent) {
  // Read before the new value is stored; afterwards the old one is gone and the change to granted
  // could not be seen.
  const TelemetryConsent old = state_.settings().telemetryConsent();
  state_.settings().telemetryConsent.set(consent);
  // During setup the choice is only stored. startTelemetry hands the stored value to the hub when
  // it runs after setup has ended.
  if (!setupFinished(state_.settings())) return;
  state_.telemetry().setConsent(consent);
  // Only a change to granted reports the launch, so granting again sends no second open event.
  if (consent == TelemetryConsent::granted && old != TelemetryConsent::granted) reportLaunch();
}

void TelemetryFlow::syncTelemetryConsent() {
  const TelemetryConsent stored = state_.settings().telemetryConsent();
  // Returning when the hub already agrees keeps repeated calls from repeating the launch report.
  // After a change, reportLaunch itself stops unless the stored consent is granted.
  if (stored == state_.telemetry().consent()) return;
  state_.telemetry().setConsent(stored);
  reportLaunch();
}

void TelemetryFlow::reportOnboardingComplete() {
  const auto& useCase = state_.settings().useCase();
  const HardwareKit::HardwareSnapshot hardware =
      state_.services().hardware ? *state_.services().hardware : HardwareKit::HardwareSnapshot{};
  state_.telemetry().report(
      onboardingCompleteEvent(state_.settings().mode() == AppMode::power,
                              useCase ? std::string(OrvaneCore::rawValue(*useCase)) : std::string(), hardware));
}

void TelemetryFlow::reportChatTurnUsage(const EngineKit::LoadedModel& model, const UUID& thread,
                                        const ChatKit::TurnStats& stats,
                                        const std::vector<ChatKit::StoredAttachment>& attachments) {
  const auto threads = state_.chats.threads();
  // The iterator points into the local list above, which must therefore live until the last use of
  // found.
  const auto found = std::ranges::find(threads, thread, &ChatKit::ChatThread::id);
  if (found == threads.end() || found->isPrivate) return;
  state_.telemetry().report(
      chatTurnEvent(model.engine.id, reportedModel(model.request.modelID.rawValue()), stats, attachments));
}

void TelemetryFlow::reportDeepLink(std::string_view kind, const std::optional<std::string>& catalogueModelID) {
  // A kind that yields no event also sends no feature event, so the two reports go out together or
  // not at all.
  auto event = deepLinkEvent(kind, catalogueModelID);
  if (!event) return;
  state_.telemetry().report(*event);
  state_.telemetry().report(TelemetryKit::TelemetryEvent::FeatureUsed{TelemetryKit::TelemetryFeature::deeplink});
}

std::optional<std::string> TelemetryFlow::reportedModel(std::string_view libraryModelID) const {
  const auto library = state_.models.libraryModels();
  const auto model = std::ranges::find(library, libraryModelID, &StorageKit::LocalModel::id);
  // A library model without a catalogue link is never named. One with a link must still match a
  // variant in the loop below, so any identifier returned is also one the catalogue lists.
  if (model == library.end() || !model->catalogueModelID) return std::nullopt;
  // With no catalogue loaded nothing can be confirmed, and the turn is reported as a local model.
  const auto& catalogue = state_.downloads.catalogue().catalogue;
  if (!catalogue) return std::nullopt;
  for (const auto& entry : catalogue->models)
    for (const auto& variant : entry.variants)
      if (variant.id == model->id) return model->id;
  return std::nullopt;
}

}  // namespace Orvane
