// Names the kind of failure from an engine's last output lines and exit code,
// maps each kind to the error the user sees, and turns an engine's refusal of
// a request into an error the user can act on. Pure functions.
#pragma once

#include "EngineKit/EngineClientError.hpp"

#include <OrvaneCore/UserFacingError.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace EngineKit {

enum class EngineFailure { outOfMemory, unsupportedArchitecture, badModelFile, portInUse, unknown };

OrvaneCore::UserFacingError userFacingError(EngineFailure failure);

namespace EngineLogClassifier {

// `exitCode`: the exit status, or 128 plus the signal number; none when the
// engine never answered in time.
EngineFailure classify(std::optional<std::int32_t> exitCode, const std::vector<std::string>& log);

std::optional<OrvaneCore::UserFacingError> userFacingError(const EngineClientError& error);

}  // namespace EngineLogClassifier

}  // namespace EngineKit
