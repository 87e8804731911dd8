// What a model offers when it can cut a prepared input (tokens and media) at
// a token position: the input for the tokens from that position on, with the
// media that belong to them, so a cached conversation can be extended by a
// turn that adds pictures without running the cached prefix again.
#pragma once

#include <LMCommon/input/LMInput.hpp>

#include <cstdint>
#include <optional>

namespace LMCommon {

class PreparedInputSplitting {
 public:
  virtual ~PreparedInputSplitting() = default;
  // The input after the first `prefixLength` tokens, or nothing when it
  // cannot be split there (a picture cut by the prefix, for instance).
  virtual std::optional<LMInput> inputAfterPrefix(const LMInput& input, std::int64_t prefixLength) const = 0;
};

}  // namespace LMCommon
