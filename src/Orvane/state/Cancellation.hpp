// Whether a caught failure is a task's cancellation, which is never reported.
#pragma once

#include <exception>

#include <conc/CancellationToken.hpp>

namespace Orvane {

inline bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const conc::CancellationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace Orvane
