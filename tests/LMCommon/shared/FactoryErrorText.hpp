// The description of the model-factory error a body throws, or "no error".
#pragma once

#include <LMCommon/models/ModelFactoryError.hpp>

#include <functional>
#include <string>

inline std::string factoryErrorText(const std::function<void()>& body) {
  try {
    body();
  } catch (const LMCommon::ModelFactoryError& e) {
    return e.errorDescription();
  }
  return "no error";
}
