/*
 * Turns each telemetry operation into a job on the client's queue, where flags kept by the client
 * tell whether it has been configured. start() looks for the options file on the calling thread,
 * then queues the job that configures the client, sets the consent and switches collection on. The
 * other operations test isConfigured inside their job and do nothing while it is false, so they
 * take effect only after a start that succeeded. Jobs carry copies of the client pointer and of
 * their data, not a pointer to the backend.
 */
#include "TelemetryKit/analytics/AnalyticsBackend.hpp"

namespace TelemetryKit {

namespace fs = std::filesystem;

AnalyticsBackend::AnalyticsBackend(std::optional<fs::path> resources, std::shared_ptr<AnalyticsClient> client,
                                   sys::Logger log)
    : resources_(std::move(resources)), client_(std::move(client)), logger_(std::move(log)) {}

const TextMap& AnalyticsBackend::consentMap() {
  static const TextMap map{{"analytics_storage", "granted"},
                           {"ad_storage", "denied"},
                           {"ad_user_data", "denied"},
                           {"ad_personalization", "denied"}};
  return map;
}

std::map<std::string, ReportValue> AnalyticsBackend::clientParameters(const TelemetryParameters& parameters) {
  std::map<std::string, ReportValue> converted;
  for (const auto& [key, value] : parameters) {
    std::visit(
        [&, &key = key](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          // ReportValue has no bool alternative, so true becomes the integer 1 and false 0; the
          // two other types exist in both variants and pass through.
          if constexpr (std::is_same_v<V, bool>)
            converted.emplace(key, std::int64_t{v ? 1 : 0});
          else
            converted.emplace(key, v);
        },
        value.value);
  }
  return converted;
}

bool AnalyticsBackend::configureIfNeeded(AnalyticsClient& client, const sys::Logger& logger,
                                         const std::optional<fs::path>& optionsPath) {
  AnalyticsClient::BackendFlags& flags = client.backendFlags();
  if (flags.isConfigured) return true;
  if (optionsPath) {
    if (auto options = AnalyticsOptions::read(*optionsPath)) {
      // A client that already has options keeps them and those just read are dropped, but it still
      // counts as configured.
      if (!client.hasDefaultApp()) client.configure(std::move(*options));
      flags.isConfigured = true;
      return true;
    }
  }
  // Only the notice is limited to once. isConfigured stays false, so a later start with a readable
  // file can still succeed.
  if (flags.didWarnMissingOptions) return false;
  flags.didWarnMissingOptions = true;
  logger.notice(std::string("The service options file ") + AnalyticsOptions::fileName +
                " was not found or could not be read; telemetry stays off.");
  return false;
}

void AnalyticsBackend::start() {
  std::optional<fs::path> optionsPath;
  if (resources_) {
    std::error_code ec;
    fs::path candidate = *resources_ / AnalyticsOptions::fileName;
    // With the error_code overload, a path that cannot be examined counts as absent instead of
    // throwing.
    if (fs::is_regular_file(candidate, ec)) optionsPath = std::move(candidate);
  }
  client_->onMain([client = client_, logger = logger_, optionsPath] {
    if (!configureIfNeeded(*client, logger, optionsPath)) return;
    // The consent goes first because switching analytics on posts the consent stored at that
    // moment.
    client->setConsent(consentMap());
    client->setAnalyticsCollectionEnabled(true);
    client->setCrashCollectionEnabled(true);
  });
}

void AnalyticsBackend::stop() {
  client_->onMain([client = client_] {
    // isConfigured stays set after a stop, so a later start needs no options file; until then the
    // client's own switches drop events and errors.
    if (!client->backendFlags().isConfigured) return;
    client->setAnalyticsCollectionEnabled(false);
    client->setCrashCollectionEnabled(false);
  });
}

void AnalyticsBackend::log(const std::string& name, const TelemetryParameters& parameters) {
  // Conversion happens on the calling thread. The lambda is mutable so that the job can move its
  // own copies into the client.
  client_->onMain([client = client_, name, converted = clientParameters(parameters)]() mutable {
    if (client->backendFlags().isConfigured) client->logEvent(std::move(name), std::move(converted));
  });
}

void AnalyticsBackend::setCustomKeys(const TextMap& keys) {
  client_->onMain([client = client_, keys] {
    if (client->backendFlags().isConfigured) client->setCustomKeys(keys);
  });
}

void AnalyticsBackend::recordNonFatal(const std::string& domain, std::int64_t code, const TextMap& context,
                                      const std::vector<std::string>& logTail) {
  client_->onMain([client = client_, domain, code, context, logTail] {
    if (!client->backendFlags().isConfigured) return;
    // Breadcrumbs have to be added before recordError, which puts those held at that moment into
    // the report.
    for (const std::string& line : logTail) client->addBreadcrumb(line);
    TextMap userInfo = context;
    // This and log_tail below replace entries of the same name in the caller's context.
    userInfo["description"] = "Engine helper exited (" + std::to_string(code) + ")";
    std::string joined;
    // The line break goes before every line but the first, so "a" and "b" give "a\nb" with none at
    // the end.
    for (std::size_t i = 0; i < logTail.size(); ++i) joined += (i ? "\n" : "") + logTail[i];
    userInfo["log_tail"] = std::move(joined);
    client->recordError(domain, code, std::move(userInfo));
  });
}

}  // namespace TelemetryKit
