// The one conversion through which a caught error reaches the user: every
// error kind of the application's layers becomes a UserFacingError, with its
// message and recovery action. Pure; safe from any thread.
#pragma once

#include <exception>
#include <string>

#include <OrvaneCore/UserFacingError.hpp>

namespace Orvane {

// Never throws. A UserFacingError comes back unchanged; an engine load error
// gives the error inside it; the catalogue, Hugging Face and models-folder
// errors give their own user-facing form; GGUF and engine-client errors are
// mapped case by case; an engine request that could not connect, lost its
// connection or timed out gives engineUnreachable; anything else gives
// unknown with the error's own description.
OrvaneCore::UserFacingError userFacingError(const std::exception_ptr& error);

template <class E>
OrvaneCore::UserFacingError userFacingError(const E& error) {
  return userFacingError(std::make_exception_ptr(error));
}

}  // namespace Orvane
