/*
 * Translates the application's telemetry calls into the hub's own types and hands each one to the
 * hub. An event enters through send, which turns a crash into the hub's engine-crash report and
 * passes the other kinds through hubEvent, where small helpers map model references, engines and
 * error classes. Events given to report are already in the hub's form and skip that step. Consent
 * is mapped in both directions and no copy of it is kept here, so the hub's answer is the one
 * callers see.
 */
#include "Orvane/telemetry/TelemetryBridge.hpp"

#include <TelemetryKit/Telemetry.hpp>

namespace Orvane {

namespace TK = TelemetryKit;
using TE = TK::TelemetryEvent;

namespace {

// A download names a catalogue model by its identifier; one that did not
// come from the catalogue (the Hugging Face browser's) is "hf_browse".
TK::ModelRef downloadRef(const std::optional<std::string>& id) {
  return id ? TK::ModelRef::catalogue(*id) : TK::ModelRef::hfBrowse();
}

// An absent word and one that is no raw value of EngineID both give llamaCpp, so an event is never
// dropped for its engine. Callers holding a plain string pass it as a present word.
OrvaneCore::EngineID engineOf(const std::optional<std::string>& word) {
  auto engine = word ? OrvaneCore::fromRawValue<OrvaneCore::EngineID>(*word) : std::nullopt;
  return engine.value_or(OrvaneCore::EngineID::llamaCpp);
}

TK::ModelLoadInfo loadInfo(const ModelLoadInfo& info) {
  // An empty variant means a model the catalogue does not know, which goes out as local, without
  // any name. The values are positional, so their order must follow the hub's struct.
  return {info.variant.empty() ? TK::ModelRef::local() : TK::ModelRef::catalogue(info.variant),
          info.engine,
          info.engineVersion,
          info.contextLength,
          info.kvCache,
          info.fitLabel};
}

TK::LoadErrorClass loadError(LoadErrorClass e) {
  switch (e) {
    case LoadErrorClass::oom: return TK::LoadErrorClass::oom;
    case LoadErrorClass::unsupportedArch: return TK::LoadErrorClass::unsupportedArch;
    case LoadErrorClass::badFile: return TK::LoadErrorClass::badFile;
    // other leaves the switch and shares the final return with any value outside the enumerators.
    // Without a default label, compilers can warn when a new class is added and not mapped.
    case LoadErrorClass::other: break;
  }
  return TK::LoadErrorClass::other;
}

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
  const DownloadInfo& d = e.download;
  switch (e.kind) {
    case K::modelLoadStart: return TE::ModelLoadStart{loadInfo(e.load)};
    case K::modelLoadComplete: return TE::ModelLoadComplete{loadInfo(e.load), e.milliseconds};
    case K::modelLoadFail: return TE::ModelLoadFail{loadInfo(e.load), e.milliseconds, loadError(e.errorClass)};
    case K::featureUsed:
      // A word that is not a raw value of the hub's feature enum drops the whole event, since
      // there is no fallback feature.
      if (auto feature = OrvaneCore::fromRawValue<TK::TelemetryFeature>(e.feature)) return TE::FeatureUsed{*feature};
      return std::nullopt;
    case K::modelDownloadStart:
      return TE::ModelDownloadStart{downloadRef(d.model), downloadRef(d.variant), engineOf(d.engine), d.sizeBytes};
    case K::modelDownloadComplete:
      return TE::ModelDownloadComplete{downloadRef(d.model), downloadRef(d.variant), engineOf(d.engine), d.sizeBytes,
                                       d.seconds};
    case K::modelDownloadFail:
      return TE::ModelDownloadFail{
          downloadRef(d.model),       downloadRef(d.variant), engineOf(d.engine), d.sizeBytes, d.seconds,
          downloadError(d.errorClass)};
    case K::engineUpdate:
      return TE::EngineUpdate{engineOf(e.updateEngine), e.updateFrom, e.updateTo, e.updateSucceeded};
    case K::agentTurn:
      return TE::AgentTurn{permissionModeWord(e.permissionMode), e.toolCalls, e.approvals, e.denials, e.rewinds};
    // send takes crashes out before calling hubEvent, so this case mainly keeps the switch
    // complete.
    case K::engineCrash: break;  // reported through the hub's crash report
  }
  return std::nullopt;
}

}  // namespace

void TelemetryBridge::send(const TelemetryEvent& event) {
  if (event.kind == TelemetryEvent::Kind::engineCrash) {
    // Unlike an unknown feature word, an unknown crash class does not lose the report: it is sent
    // as other.
    auto error = OrvaneCore::fromRawValue<TK::EngineCrashClass>(event.crashErrorClass);
    hub_.recordEngineCrash(engineOf(event.crashEngine), event.crashEngineVersion, event.crashExitCode,
                           error.value_or(TK::EngineCrashClass::other), event.crashLogTail);
    return;
  }
  if (auto e = hubEvent(event)) hub_.send(*e);
}

void TelemetryBridge::setEngineContext(std::optional<OrvaneCore::EngineID> engine, std::optional<std::string> version,
                                       std::optional<std::string> fitLabel) {
  hub_.setEngineKeys(engine, std::move(version), std::move(fitLabel));
}

TK::Redactor toHubRedactor(const Redactor& redactor) {
  // The hub's factory takes optional strings, so each secret is copied into a present optional.
  std::vector<std::optional<std::string>> secrets(redactor.secrets.begin(), redactor.secrets.end());
  TK::Redactor hub = TK::Redactor::withKnownSecrets(redactor.homeDirectory, redactor.modelsRoot, secrets);
  // The factory is not given the strict flag, so it is copied afterwards; without this line the
  // caller's choice would be lost.
  hub.strict = redactor.strict;
  return hub;
}

void TelemetryBridge::setRedactor(Redactor redactor) { hub_.setRedactor(toHubRedactor(redactor)); }

void TelemetryBridge::report(const TK::TelemetryEvent& event) { hub_.send(event); }

TelemetryConsent TelemetryBridge::consent() const {
  switch (hub_.consent()) {
    case TK::TelemetryConsent::granted: return TelemetryConsent::granted;
    case TK::TelemetryConsent::denied: return TelemetryConsent::denied;
    // Whatever is neither granted nor denied reads as unknown, so an unmapped value can never pass
    // for consent.
    case TK::TelemetryConsent::unknown: break;
  }
  return TelemetryConsent::unknown;
}

void TelemetryBridge::setConsent(TelemetryConsent consent) {
  switch (consent) {
    case TelemetryConsent::granted: hub_.setConsent(TK::TelemetryConsent::granted); return;
    case TelemetryConsent::denied: hub_.setConsent(TK::TelemetryConsent::denied); return;
    case TelemetryConsent::unknown: break;
  }
  hub_.setConsent(TK::TelemetryConsent::unknown);
}

}  // namespace Orvane
