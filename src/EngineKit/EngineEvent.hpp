// What the engine manager reports to the rest of the application (a load's
// progress, a finished load, an unload, a crash) and the error a failed load
// throws.
#pragma once

#include "EngineKit/LoadedModel.hpp"

#include <OrvaneCore/ids/OrvaneModelID.hpp>
#include <OrvaneCore/UserFacingError.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace EngineKit {

struct EngineEvent {
  enum class Kind { loading, loaded, unloaded, crashed };

  Kind kind = Kind::unloaded;
  OrvaneCore::OrvaneModelID modelID;                 // every case
  LoadPhase phase;                                   // loading
  std::optional<LoadedModel> model;                  // loaded
  std::int32_t exitCode = 0;                         // crashed
  std::optional<OrvaneCore::UserFacingError> error;  // crashed
  std::vector<std::string> log;                      // crashed

  static EngineEvent loading(OrvaneCore::OrvaneModelID id, LoadPhase phase);
  static EngineEvent loaded(LoadedModel model);
  static EngineEvent unloaded(OrvaneCore::OrvaneModelID id);
  static EngineEvent crashed(OrvaneCore::OrvaneModelID id, std::int32_t exitCode, OrvaneCore::UserFacingError error,
                             std::vector<std::string> log);

  bool operator==(const EngineEvent&) const = default;
};

// A failed load: the error the user sees and the engine output lines that
// explain it (possibly none).
struct EngineLoadError : std::exception {
  OrvaneCore::UserFacingError error;
  std::vector<std::string> log;

  EngineLoadError(OrvaneCore::UserFacingError error, std::vector<std::string> log = {})
      : error(std::move(error)), log(std::move(log)) {}
  static EngineLoadError failed(OrvaneCore::UserFacingError::Case c, std::vector<std::string> log = {}) {
    return EngineLoadError(OrvaneCore::UserFacingError(c), std::move(log));
  }

  const char* what() const noexcept override { return error.what(); }
  bool operator==(const EngineLoadError& o) const { return error == o.error && log == o.log; }
};

}  // namespace EngineKit

template <>
struct std::hash<EngineKit::EngineEvent> {
  std::size_t operator()(const EngineKit::EngineEvent& e) const noexcept;
};
template <>
struct std::hash<EngineKit::EngineLoadError> {
  std::size_t operator()(const EngineKit::EngineLoadError& e) const noexcept;
};
