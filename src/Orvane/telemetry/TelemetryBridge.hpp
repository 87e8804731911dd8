// The root state's telemetry interface over the process-wide consent hub:
// each event of the application becomes the hub's event (a crash becomes the
// hub's engine-crash report), and the hub decides by consent what leaves.
#pragma once

#include <Orvane/telemetry/Telemetry.hpp>

namespace TelemetryKit {
class Telemetry;
struct TelemetryEvent;
struct Redactor;
}  // namespace TelemetryKit

namespace Orvane {

// The hub's redactor: secrets trimmed, empty ones and repeats dropped.
TelemetryKit::Redactor toHubRedactor(const Redactor& redactor);

class TelemetryBridge final : public Telemetry {
 public:
  // The hub must outlive the bridge.
  explicit TelemetryBridge(TelemetryKit::Telemetry& hub) : hub_(hub) {}

  void send(const TelemetryEvent& event) override;
  void setEngineContext(std::optional<OrvaneCore::EngineID> engine, std::optional<std::string> version,
                        std::optional<std::string> fitLabel) override;
  void setRedactor(Redactor redactor) override;
  void report(const TelemetryKit::TelemetryEvent& event) override;
  TelemetryConsent consent() const override;
  void setConsent(TelemetryConsent consent) override;

 private:
  TelemetryKit::Telemetry& hub_;
};

}  // namespace Orvane
