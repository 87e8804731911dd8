/*
 * Passes events, engine keys and crash reports to a backend only while the consent gate is open.
 * One mutex covers the consent, backend, factory and redactor; the senders check gateOpenLocked
 * under it and keep it during the backend call, so consent cannot change midway and a slow backend
 * holds up other callers.
 */
#include "TelemetryKit/Telemetry.hpp"

#include <cstdlib>

namespace TelemetryKit {

namespace {

constexpr int crashTailLines = 50;

// A std::string must not be built from null. With an empty home the redactor skips its home-folder
// step, which needs at least two characters.
std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

}  // namespace

Telemetry& Telemetry::shared() {
  static Telemetry hub(Redactor{homeFolder(), std::nullopt, {}, true}, [] { return std::make_shared<NoopBackend>(); });
  return hub;
}

Telemetry::Telemetry(Redactor redactor, BackendFactory makeBackend)
    : makeBackend_(std::move(makeBackend)), redactor_(std::move(redactor)) {}

TelemetryConsent Telemetry::consent() const {
  std::lock_guard guard(mutex_);
  return consent_;
}

void Telemetry::setConsent(TelemetryConsent consent) {
  std::lock_guard guard(mutex_);
  TelemetryConsent old = consent_;
  consent_ = consent;
  // Setting the same consent again ends here, so a running backend is not started twice.
  if (old == consent) return;
  if (consent == TelemetryConsent::granted) {
    // A backend survives stop() and is started again at the next grant, so a factory set after the
    // first one was made does not replace it.
    if (!backend_ && makeBackend_) backend_ = makeBackend_();
    if (backend_) backend_->start();
  } else if (old == TelemetryConsent::granted && backend_) {
    backend_->stop();
  }
}

void Telemetry::setBackendFactory(BackendFactory makeBackend) {
  std::lock_guard guard(mutex_);
  makeBackend_ = std::move(makeBackend);
}

void Telemetry::setRedactor(Redactor redactor) {
  std::lock_guard guard(mutex_);
  redactor_ = std::move(redactor);
}

void Telemetry::send(const TelemetryEvent& event) {
  std::lock_guard guard(mutex_);
  if (!gateOpenLocked()) return;
  backend_->log(event.name(), event.parameters());
}

void Telemetry::setEngineKeys(std::optional<EngineID> engine, std::optional<std::string> engineVersion,
                              std::optional<std::string> fitLabel) {
  // Absent values are sent as "none", so the keys of an earlier engine are overwritten and do not
  // linger. The map is built before locking to keep the lock short.
  TextMap keys{
      {"engine", engine ? engineWord(*engine) : "none"},
      {"engine_version", engineVersion ? TelemetrySanitizer::version(*engineVersion) : "none"},
      {"fit_label", fitLabel ? TelemetrySanitizer::oneOf(*fitLabel, TelemetrySanitizer::fitLabels()) : "none"},
  };
  std::lock_guard guard(mutex_);
  if (gateOpenLocked()) backend_->setCustomKeys(keys);
}

void Telemetry::recordEngineCrash(EngineID engine, const std::string& engineVersion, std::int32_t exitCode,
                                  EngineCrashClass error, const std::vector<std::string>& logTail) {
  std::lock_guard guard(mutex_);
  if (!gateOpenLocked()) return;
  // Redaction happens under the lock because setRedactor may replace redactor_ from another
  // thread.
  std::vector<std::string> tail = redactor_.redactTail(logTail, crashTailLines);
  TelemetryEvent crash = TelemetryEvent::EngineCrash{engine, engineVersion, exitCode, error};
  backend_->log(crash.name(), crash.parameters());
  std::string word = engineWord(engine);
  TextMap context{{"engine", word},
                  {"engine_version", TelemetrySanitizer::version(engineVersion)},
                  {"error_class", std::string(OrvaneCore::rawValue(error))}};
  // One crash is reported twice: as a usage event above, without the log, and here as a non-fatal
  // record with the redacted tail.
  backend_->recordNonFatal("com.brisvale.orvane.engine." + word, static_cast<std::int64_t>(exitCode), context, tail);
}

}  // namespace TelemetryKit
