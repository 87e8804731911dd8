// The application's telemetry hub as the model lifecycle uses it: usage
// events about loads and engine crashes, and the crash-report keys of the
// engine in use. This base drops everything; TelemetryBridge hands all of it
// to the process-wide consent hub, which lets it through only with the
// user's consent. Tests record what reaches it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <OrvaneCore/ids/EngineID.hpp>
#include <OrvaneCore/ids/EngineVersion.hpp>

#include <Orvane/state/AppMode.hpp>

namespace TelemetryKit {
struct TelemetryEvent;
}

namespace Orvane {

// What a usage event tells about a load.
struct ModelLoadInfo {
  std::string variant;  // the catalogue identifier; empty for a model the catalogue does not know
  OrvaneCore::EngineID engine = OrvaneCore::EngineID::llamaCpp;
  std::string engineVersion;
  std::int64_t contextLength = 0;
  std::string kvCache;   // "f16", "q8_0", "q4_0"
  std::string fitLabel;  // "runs_great", "runs_ok", "tight", "too_big"; empty when unknown
  bool operator==(const ModelLoadInfo&) const = default;
};

enum class LoadErrorClass { oom, unsupportedArch, badFile, other };

enum class DownloadErrorClass { network, diskFull, checksum, http, cancelled, other };

// What a usage event tells about a download. The catalogue facts are absent
// when the catalogue does not know the model.
struct DownloadInfo {
  std::optional<std::string> model;    // the catalogue model's id
  std::optional<std::string> variant;  // the variant's id
  std::optional<std::string> engine;   // "llama.cpp", "mlx"
  std::int64_t sizeBytes = 0;
  double seconds = 0;                                         // complete and fail
  DownloadErrorClass errorClass = DownloadErrorClass::other;  // fail
  bool operator==(const DownloadInfo&) const = default;
};

struct TelemetryEvent {
  enum class Kind {
    modelLoadStart,
    modelLoadComplete,
    modelLoadFail,
    engineCrash,
    featureUsed,
    modelDownloadStart,
    modelDownloadComplete,
    modelDownloadFail,
    engineUpdate,
    agentTurn
  };
  Kind kind = Kind::modelLoadStart;
  ModelLoadInfo load;                                 // the load events
  double milliseconds = 0;                            // complete and fail
  LoadErrorClass errorClass = LoadErrorClass::other;  // fail
  // engine_crash: engine, engine_version and error_class.
  std::string crashEngine;
  std::string crashEngineVersion;
  std::string crashErrorClass;  // "oom", "signal", "exit", "startup", "other"
  std::int32_t crashExitCode = 0;
  std::vector<std::string> crashLogTail;  // the engine's recent log lines, oldest first
  std::string feature;                    // feature_used: "storage_move", "agent", "code_mode", "project_add"
  DownloadInfo download;                  // the download events
  // engine_update: engine, from ("none" without an install), to and success.
  std::string updateEngine;
  std::string updateFrom;
  std::string updateTo;
  bool updateSucceeded = false;
  // agent_turn: the permission mode ("ask", "auto", "modelDecides") and the turn's counts.
  std::string permissionMode;
  std::int64_t toolCalls = 0;
  std::int64_t approvals = 0;
  std::int64_t denials = 0;
  std::int64_t rewinds = 0;
};

// What is removed from the texts of every later event.
struct Redactor {
  std::string homeDirectory;
  std::optional<std::string> modelsRoot;
  std::vector<std::string> secrets;
  bool strict = true;
};

class Telemetry {
 public:
  virtual ~Telemetry() = default;
  virtual void send(const TelemetryEvent&) {}
  // The crash-report keys; each absent one is reported as "none".
  virtual void setEngineContext(std::optional<OrvaneCore::EngineID>, std::optional<std::string> /*version*/,
                                std::optional<std::string> /*fitLabel*/) {}
  virtual void setRedactor(Redactor) {}
  // The events the root state builds in the hub's own form (UsageReports.hpp).
  virtual void report(const TelemetryKit::TelemetryEvent&) {}
  // The consent in force, which the hub keeps apart from the stored setting.
  virtual TelemetryConsent consent() const { return TelemetryConsent::unknown; }
  virtual void setConsent(TelemetryConsent) {}
};

}  // namespace Orvane
