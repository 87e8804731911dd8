// The telemetry hub: owns the user's consent, the backend and the redactor,
// and lets usage events, crash-report keys and engine-crash reports through
// only while consent is granted. Nothing is queued: what arrives while the
// gate is closed is dropped for good.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <OrvaneCore/coding/RawValueEnum.hpp>

#include "TelemetryKit/Redactor.hpp"
#include "TelemetryKit/TelemetryBackend.hpp"
#include "TelemetryKit/TelemetryEvent.hpp"

namespace TelemetryKit {

enum class TelemetryConsent { unknown, granted, denied };

using BackendFactory = std::function<std::shared_ptr<TelemetryBackend>()>;

class Telemetry {
 public:
  // Made once, on first use: the home folder's strict redactor, a factory of
  // NoopBackend, consent unknown.
  static Telemetry& shared();

  Telemetry(Redactor redactor, BackendFactory makeBackend);
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  TelemetryConsent consent() const;
  // The first grant makes the backend (once per hub) and starts it; leaving
  // "granted" stops it.
  void setConsent(TelemetryConsent consent);
  // Serves only a later first grant; a backend already made stays.
  void setBackendFactory(BackendFactory makeBackend);
  void setRedactor(Redactor redactor);

  void send(const TelemetryEvent& event);
  // "engine", "engine_version" and "fit_label"; "none" for each absent one.
  void setEngineKeys(std::optional<EngineID> engine, std::optional<std::string> engineVersion,
                     std::optional<std::string> fitLabel);
  // The "engine_crash" event and a non-fatal report with the last 50 log
  // lines, redacted.
  void recordEngineCrash(EngineID engine, const std::string& engineVersion, std::int32_t exitCode,
                         EngineCrashClass error, const std::vector<std::string>& logTail);

 private:
  bool gateOpenLocked() const { return consent_ == TelemetryConsent::granted && backend_; }

  // Held around every operation, the backend's and the factory's calls
  // included; not recursive.
  mutable std::mutex mutex_;
  TelemetryConsent consent_ = TelemetryConsent::unknown;
  BackendFactory makeBackend_;
  std::shared_ptr<TelemetryBackend> backend_;
  Redactor redactor_;
};

}  // namespace TelemetryKit

template <>
struct OrvaneCore::RawValues<TelemetryKit::TelemetryConsent> {
  using E = TelemetryKit::TelemetryConsent;
  static constexpr std::string_view typeName = "TelemetryConsent";
  static constexpr std::array<std::pair<E, std::string_view>, 3> table{{
      {E::unknown, "unknown"},
      {E::granted, "granted"},
      {E::denied, "denied"},
  }};
};
