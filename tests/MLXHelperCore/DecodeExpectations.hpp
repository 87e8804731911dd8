// Shared helpers for tests that expect a decoding failure.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "MLXHelperCore/DecodingError.hpp"

namespace MLXHelperCore::decodetest {

// Dotted form of a coding path, indexes as numbers: "messages.0.role".
inline std::string dotted(const CodingPath& path) {
  std::string s;
  for (const auto& k : path) {
    if (!s.empty()) s += ".";
    s += k.index ? std::to_string(*k.index) : k.name;
  }
  return s;
}

template <typename F>
std::optional<DecodingError> decodingError(F&& decode) {
  try {
    decode();
  } catch (const DecodingError& e) {
    return e;
  }
  return std::nullopt;
}

}  // namespace MLXHelperCore::decodetest
