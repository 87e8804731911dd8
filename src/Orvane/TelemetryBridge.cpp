/*
 * Translates the application's telemetry types into those of TelemetryKit and hands them to the
 * hub. An event takes one of two paths in send: a crash goes straight to the hub's crash report,
 * while the rest pass through hubEvent, which may yield nothing, and then nothing is sent.
 * Consent, redaction settings and the engine context are converted or forwarded in the same way.
 * The bridge holds no state except its reference to the hub.
 */
#include "Orvane/TelemetryBridge.hpp"

#include <TelemetryKit/Telemetry.hpp>

namespace Orvane {

namespace TK = TelemetryKit;
using TE = TK::TelemetryEvent;

namespace {

// Only catalogue identifiers can pass the sanitizer; local files ("file:")
// and repository names become "local".
TK::ModelRef modelRef(const std::optional<std::string>& id) {
  // An absent id counts as local; a present one is passed on unchecked here, and the sanitizer
  // decides whether it may stand.
  return id ? TK::ModelRef::catalogue(*id) : TK::ModelRef::local();
}

// A missing word and a word that names no known engine both become llamaCpp, so the callers always
// have an engine to report.
OrvaneCore::EngineID engineOf(const std::optional<std::string>& word) {
  auto engine = word ? OrvaneCore::fromRawValue<OrvaneCore::EngineID>(*word) : std::nullopt;
  return engine.value_or(OrvaneCore::EngineID::llamaCpp);
}

// The braces fill the hub's structure by position, so the order here must follow its declaration.
// The variant is always given as a catalogue reference, without the local case that modelRef has.
TK::ModelLoadInfo loadInfo(const ModelLoadInfo& info) {
  return {TK::ModelRef::catalogue(info.variant),
          info.engine,
          info.engineVersion,
          info.contextLength,
          info.kvCache,
          info.fitLabel};
}

// There is no default label, so a compiler that checks switches can point out a newly added class.
// Until it is mapped, such a class is reported as other.
TK::LoadErrorClass loadError(LoadErrorClass e) {
  switch (e) {
    case LoadErrorClass::oom: return TK::LoadErrorClass::oom;
    case LoadErrorClass::unsupportedArch: return TK::LoadErrorClass::unsupportedArch;
    case LoadErrorClass::badFile: return TK::LoadErrorClass::badFile;
    case LoadErrorClass::other: break;
  }
  return TK::LoadErrorClass::other;
}

// Works like loadError: each class maps to its namesake, and whatever is left ends in the final
// return as other.
TK::DownloadErrorClass downloadError(DownloadErrorClass e) {
  switch (e) {
    case DownloadErrorClass::network: return TK::DownloadErrorClass::network;
    case DownloadErrorClass::diskFull: return TK::DownloadErrorClass::diskFull;
    case DownloadErrorClass::checksum: return TK::DownloadErrorClass::checksum;
    case DownloadErrorClass::http: return TK::DownloadErrorClass::http;
    case DownloadErrorClass::cancelled: return TK::DownloadErrorClass::cancelled;
    case DownloadErrorClass::other: break;
  }
  return TK::DownloadErrorClass::other;
}

// The application names the third mode "modelDecides"; reports call it
// "model_decides".
std::string permissionModeWord(const std::string& mode) { return mode == "modelDecides" ? "model_decides" : mode; }

// The hub's event for one of the application's, or nothing for a feature
// word the catalogue does not know.
std::optional<TE> hubEvent(const TelemetryEvent& e) {
  using K = TelemetryEvent::Kind;
  // Bound up front for the three download cases; the remaining cases do not read it.
  const DownloadInfo& d = e.download;
  switch (e.kind) {
    case K::modelLoadStart: return TE::ModelLoadStart{loadInfo(e.load)};
    case K::modelLoadComplete: return TE::ModelLoadComplete{loadInfo(e.load), e.milliseconds};
    case K::modelLoadFail: return TE::ModelLoadFail{loadInfo(e.load), e.milliseconds, loadError(e.errorClass)};
    case K::featureUsed:
      // An unknown feature word drops the whole event rather than sending it under a substitute
      // name.
      if (auto feature = OrvaneCore::fromRawValue<TK::TelemetryFeature>(e.feature)) return TE::FeatureUsed{*feature};
      return std::nullopt;
    case K::modelDownloadStart:
      // Model and variant are converted separately, so one may be reported as local while the
      // other keeps its catalogue identifier.
      return TE::ModelDownloadStart{modelRef(d.model), modelRef(d.variant), engineOf(d.engine), d.sizeBytes};
    case K::modelDownloadComplete:
      return TE::ModelDownloadComplete{modelRef(d.model), modelRef(d.variant), engineOf(d.engine), d.sizeBytes,
                                       d.seconds};
    case K::modelDownloadFail:
      return TE::ModelDownloadFail{modelRef(d.model), modelRef(d.variant), engineOf(d.engine),
                                   d.sizeBytes,       d.seconds,           downloadError(d.errorClass)};
    case K::engineUpdate:
      return TE::EngineUpdate{engineOf(e.updateEngine), e.updateFrom, e.updateTo, e.updateSucceeded};
    case K::agentTurn:
      return TE::AgentTurn{permissionModeWord(e.permissionMode), e.toolCalls, e.approvals, e.denials, e.rewinds};
    case K::onboardingComplete:
      // Any mode other than power is reported as beginner.
      return TE::OnboardingComplete{e.mode == AppMode::power ? TK::TelemetryMode::power : TK::TelemetryMode::beginner,
                                    e.useCase, e.tier, e.chipFamily};
    case K::engineCrash: break;  // reported through the hub's crash report
  }
  return std::nullopt;
}

}  // namespace

void TelemetryBridge::send(const TelemetryEvent& event) {
  // Must come before hubEvent, which returns nothing for this kind; without this branch crashes
  // would be silently lost.
  if (event.kind == TelemetryEvent::Kind::engineCrash) {
    // A class word the hub does not know still produces a report, under the class other, unlike an
    // unknown feature word, which drops its event.
    auto error = OrvaneCore::fromRawValue<TK::EngineCrashClass>(event.crashErrorClass);
    hub_.recordEngineCrash(engineOf(event.crashEngine), event.crashEngineVersion, event.crashExitCode,
                           error.value_or(TK::EngineCrashClass::other), event.crashLogTail);
    return;
  }
  if (auto e = hubEvent(event)) hub_.send(*e);
}

// The optionals go through as they are: an empty engine stays empty here and does not turn into
// llamaCpp as it does in events.
void TelemetryBridge::setEngineContext(std::optional<OrvaneCore::EngineID> engine, std::optional<std::string> version,
                                       std::optional<std::string> fitLabel) {
  hub_.setEngineKeys(engine, std::move(version), std::move(fitLabel));
}

void TelemetryBridge::applyConsent(TelemetryConsent consent) {
  // Anything that is neither granted nor denied becomes unknown, so an undecided user is never
  // passed on as having agreed.
  const auto hubConsent = consent == TelemetryConsent::granted  ? TK::TelemetryConsent::granted
                          : consent == TelemetryConsent::denied ? TK::TelemetryConsent::denied
                                                                : TK::TelemetryConsent::unknown;
  // Applying the same consent again does not reach setConsent, so callers may repeat the call
  // freely.
  if (hub_.consent() != hubConsent) hub_.setConsent(hubConsent);
}

// The redactor is taken by value so that its contents can be moved on. The fields are filled by
// position and must keep the order of the hub's type.
void TelemetryBridge::setRedactor(Redactor redactor) {
  hub_.setRedactor(TK::Redactor{std::move(redactor.homeDirectory), std::move(redactor.modelsRoot),
                                std::move(redactor.secrets), redactor.strict});
}

}  // namespace Orvane
