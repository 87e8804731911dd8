// The error of the cache subsystem for conversions that cannot be made and
// for damaged prompt-cache data: one message, thrown and caught at the
// boundary like any other runtime error.
#pragma once

#include <stdexcept>
#include <string>

namespace LMCommon {

class KVCacheError : public std::runtime_error {
 public:
  explicit KVCacheError(std::string message) : std::runtime_error(std::move(message)) {}
  std::string message() const { return what(); }
};

}  // namespace LMCommon
