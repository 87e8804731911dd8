// Where the telemetry hub hands what it may send, and three simple backends:
// one that drops everything, one that writes to the application's log, one
// that records calls for inspection.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <sys/Log.hpp>

#include "TelemetryKit/TelemetryValue.hpp"

namespace TelemetryKit {

using TextMap = std::map<std::string, std::string>;

// Shared between threads; the hub calls one operation at a time. A backend
// never calls back into the hub.
class TelemetryBackend {
 public:
  virtual ~TelemetryBackend() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void log(const std::string& name, const TelemetryParameters& parameters) = 0;
  virtual void setCustomKeys(const TextMap& keys) = 0;
  // `logTail` oldest line first.
  virtual void recordNonFatal(const std::string& domain, std::int64_t code, const TextMap& context,
                              const std::vector<std::string>& logTail) = 0;
};

class NoopBackend final : public TelemetryBackend {
 public:
  void start() override {}
  void stop() override {}
  void log(const std::string&, const TelemetryParameters&) override {}
  void setCustomKeys(const TextMap&) override {}
  void recordNonFatal(const std::string&, std::int64_t, const TextMap&, const std::vector<std::string>&) override {}
};

// Debug lines in the category "telemetry". The log must outlive the backend.
class LogBackend final : public TelemetryBackend {
 public:
  explicit LogBackend(sys::Log& log) : logger_(log.logger("telemetry")) {}
  void start() override;
  void stop() override;
  void log(const std::string& name, const TelemetryParameters& parameters) override;
  void setCustomKeys(const TextMap& keys) override;
  void recordNonFatal(const std::string& domain, std::int64_t code, const TextMap& context,
                      const std::vector<std::string>& logTail) override;

  // "key=value" pairs in key order, joined by single spaces.
  static std::string text(const TelemetryParameters& parameters);
  static std::string text(const TextMap& map);

 private:
  sys::Logger logger_;
};

class RecordingBackend final : public TelemetryBackend {
 public:
  struct Start {
    bool operator==(const Start&) const = default;
  };
  struct Stop {
    bool operator==(const Stop&) const = default;
  };
  struct Log {
    std::string name;
    TelemetryParameters parameters;
    bool operator==(const Log&) const = default;
  };
  struct CustomKeys {
    TextMap keys;
    bool operator==(const CustomKeys&) const = default;
  };
  struct NonFatal {
    std::string domain;
    std::int64_t code = 0;
    TextMap context;
    std::vector<std::string> logTail;
    bool operator==(const NonFatal&) const = default;
  };
  using Call = std::variant<Start, Stop, Log, CustomKeys, NonFatal>;

  void start() override;
  void stop() override;
  void log(const std::string& name, const TelemetryParameters& parameters) override;
  void setCustomKeys(const TextMap& keys) override;
  void recordNonFatal(const std::string& domain, std::int64_t code, const TextMap& context,
                      const std::vector<std::string>& logTail) override;

  std::vector<Call> calls() const;
  std::vector<std::pair<std::string, TelemetryParameters>> events() const;

 private:
  void append(Call call);
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace TelemetryKit
