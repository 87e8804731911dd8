// The production telemetry backend: hands the consented usage events, the
// crash reporter's custom keys and the engine-crash reports to the
// usage-report client. Each operation returns at once; the client's work is
// queued on the client's serial queue in the order the operations came.
// Without a readable service options file in the resources folder it stays
// inert and says so once per client.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <sys/Log.hpp>

#include "TelemetryKit/TelemetryBackend.hpp"
#include "TelemetryKit/analytics/AnalyticsClient.hpp"

namespace TelemetryKit {

class AnalyticsBackend final : public TelemetryBackend {
 public:
  // `resources`: the folder of the shipped resources, where the options file
  // is looked up (none: there is no such folder). `log`: the category
  // "telemetry", used only for the missing-options message.
  AnalyticsBackend(std::optional<std::filesystem::path> resources, std::shared_ptr<AnalyticsClient> client,
                   sys::Logger log);

  void start() override;
  void stop() override;
  void log(const std::string& name, const TelemetryParameters& parameters) override;
  void setCustomKeys(const TextMap& keys) override;
  void recordNonFatal(const std::string& domain, std::int64_t code, const TextMap& context,
                      const std::vector<std::string>& logTail) override;

  // Truth values as 1 and 0; texts and integers unchanged.
  static std::map<std::string, ReportValue> clientParameters(const TelemetryParameters& parameters);
  // The consent the client is given: analytics storage only.
  static const TextMap& consentMap();

 private:
  // On the client's queue: whether the client can be used.
  static bool configureIfNeeded(AnalyticsClient& client, const sys::Logger& logger,
                                const std::optional<std::filesystem::path>& optionsPath);

  std::optional<std::filesystem::path> resources_;
  std::shared_ptr<AnalyticsClient> client_;
  sys::Logger logger_;
};

}  // namespace TelemetryKit
