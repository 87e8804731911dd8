// The root state's telemetry interface over the process-wide consent hub:
// each event of the application becomes the hub's event (a crash becomes the
// hub's engine-crash report), and the hub decides by consent what leaves.
#pragma once

#include <Orvane/Telemetry.hpp>

namespace TelemetryKit {
class Telemetry;
}

namespace Orvane {

class TelemetryBridge final : public Telemetry {
 public:
  // The hub must outlive the bridge.
  explicit TelemetryBridge(TelemetryKit::Telemetry& hub) : hub_(hub) {}

  void send(const TelemetryEvent& event) override;
  void setEngineContext(std::optional<OrvaneCore::EngineID> engine, std::optional<std::string> version,
                        std::optional<std::string> fitLabel) override;
  void setRedactor(Redactor redactor) override;
  void applyConsent(TelemetryConsent consent) override;

 private:
  TelemetryKit::Telemetry& hub_;
};

}  // namespace Orvane
