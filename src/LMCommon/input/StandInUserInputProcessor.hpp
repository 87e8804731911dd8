// A placeholder input processor for models that have none yet: it refuses
// every input with UserInputError::notImplemented.
#pragma once

#include <LMCommon/input/UserInputError.hpp>
#include <LMCommon/input/UserInputProcessor.hpp>

namespace LMCommon {

class StandInUserInputProcessor : public UserInputProcessor {
 public:
  [[noreturn]] LMInput prepare(const UserInput&) override { throw UserInputError::notImplemented(); }
};

}  // namespace LMCommon
