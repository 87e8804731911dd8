// The processor class that a processor configuration file names under
// "processor_class".
#pragma once

#include <LMCommon/json/PlainValue.hpp>

#include <string>

namespace LMVision {

struct BaseProcessorConfiguration {
  std::string processorClass;

  // Requires "processor_class" as text (DecodingError keyNotFound or
  // typeMismatch otherwise); other keys are ignored.
  static BaseProcessorConfiguration decode(const LMCommon::PlainValue& json);
  // Exactly the one key.
  LMCommon::PlainValue encode() const;

  friend bool operator==(const BaseProcessorConfiguration&, const BaseProcessorConfiguration&) = default;
};

}  // namespace LMVision
