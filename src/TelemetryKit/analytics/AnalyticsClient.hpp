// The usage-report client: a small client of our own that keeps the consent,
// the collection switches, the crash reporter's custom keys and breadcrumbs,
// and posts batches of events and non-fatal reports to the collector named by
// the service options. Everything it keeps is touched only by jobs on its
// own queue, one thread of its own that runs them in the order they were
// queued (so that the TLS library's per-thread state ends with the client).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <conc/Clock.hpp>
#include <conc/ThreadPool.hpp>
#include <sys/Log.hpp>

#include "TelemetryKit/analytics/UsageReport.hpp"

namespace http {
class Client;
}

namespace TelemetryKit {

// What the service options file names: where reports go, and the key sent
// with them (the environment's ORVANE_TELEMETRY_KEY wins over the file's).
struct AnalyticsOptions {
  static constexpr const char* fileName = "telemetry-options.json";
  static constexpr const char* keyVariable = "ORVANE_TELEMETRY_KEY";

  std::string endpoint;  // https, or plain http to this computer only
  std::optional<std::string> key;

  // {"endpoint": "...", "key": "..."}; nothing for a file that is missing,
  // does not parse, or names no acceptable endpoint.
  static std::optional<AnalyticsOptions> read(const std::filesystem::path& file);
  bool operator==(const AnalyticsOptions&) const = default;
};

class AnalyticsClient : public std::enable_shared_from_this<AnalyticsClient> {
 public:
  struct Settings {
    conc::Duration flushInterval = std::chrono::seconds(30);
    std::size_t batchSize = 50;    // a batch goes as soon as this many wait
    std::size_t maxQueued = 1000;  // beyond, the oldest waiting event is dropped
    std::size_t maxBreadcrumbs = 200;
    std::chrono::milliseconds postTimeout = std::chrono::seconds(30);
  };

  // `log` takes the one debug line of each failed post; its log must
  // outlive the client or its close(). The application makes one per process.
  static std::shared_ptr<AnalyticsClient> make(Settings settings, std::shared_ptr<conc::Clock> clock,
                                               std::optional<sys::Logger> log = std::nullopt);
  ~AnalyticsClient();

  // Runs `job` on the client's queue after every job queued before it.
  void onMain(std::function<void()> job);
  // Returns once every job queued before this call has run; never call it
  // from a job of the queue.
  void waitUntilIdle();
  bool onQueue() const { return queue_->isCurrent(); }
  // Waits for the queued jobs, then sends and logs nothing more: for the
  // application's end, before the log goes.
  void close();

  // ---- Only from jobs on the queue.
  bool hasDefaultApp() const;
  void configure(AnalyticsOptions options);  // the default application
  void setConsent(std::map<std::string, std::string> consent);
  // Turning analytics on sends the consent; turning it off discards every
  // event not yet sent.
  void setAnalyticsCollectionEnabled(bool on);
  void setCrashCollectionEnabled(bool on);
  void logEvent(std::string name, std::map<std::string, ReportValue> parameters);
  void setCustomKeys(const std::map<std::string, std::string>& keys);
  void addBreadcrumb(std::string line);
  void recordError(std::string domain, std::int64_t code, std::map<std::string, std::string> userInfo);

  // The flags of the analytics backend, shared by all its instances over
  // this client: configured once, warned once, never reset.
  struct BackendFlags {
    bool isConfigured = false;
    bool didWarnMissingOptions = false;
  };
  BackendFlags& backendFlags();

 private:
  AnalyticsClient(Settings settings, std::shared_ptr<conc::Clock> clock, std::optional<sys::Logger> log);
  void flush();
  void post(const ReportBatch& batch);
  void armTimer();

  Settings settings_;
  std::shared_ptr<conc::Clock> clock_;
  std::optional<sys::Logger> log_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<conc::ThreadPool> queue_ = std::make_unique<conc::ThreadPool>(1);
  // Only on the queue.
  std::optional<AnalyticsOptions> app_;
  std::unique_ptr<http::Client> http_;
  BackendFlags backendFlags_;
  std::map<std::string, std::string> consent_;
  bool analyticsOn_ = false;
  bool crashOn_ = false;
  std::deque<ReportEvent> waiting_;
  std::map<std::string, std::string> customKeys_;
  std::deque<std::string> breadcrumbs_;
  std::optional<conc::TimerId> timer_;
};

}  // namespace TelemetryKit
