// Turns user input (text, messages, media) into model input.
#pragma once

#include <LMCommon/input/LMInput.hpp>
#include <LMCommon/input/UserInput.hpp>

#include <cstdint>
#include <optional>

namespace LMCommon {

class UserInputProcessor {
 public:
  virtual ~UserInputProcessor() = default;
  virtual LMInput prepare(const UserInput& input) = 0;
  // The most pixels the processor brings a picture to, when it resizes every
  // picture into a bounded area: a larger one may be decoded smaller
  // beforehand. Nothing when pictures are taken at their own size.
  virtual std::optional<std::int64_t> picturePixelBudget() const { return std::nullopt; }
};

}  // namespace LMCommon
