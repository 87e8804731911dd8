// The "architectures" list of a config.json, read on its own so a creator can
// choose between model classes that share one configuration record.
#pragma once

#include <LMCommon/json/PlainValue.hpp>

#include <string>
#include <vector>

namespace LMText {

struct ArchitectureConfiguration {
  std::vector<std::string> architectures;

  // A missing or null "architectures" is an empty list; anything but a list
  // of strings is a DecodingError.
  static ArchitectureConfiguration decode(const LMCommon::PlainValue& json);

  // Whether one entry equals `name` exactly.
  bool has(const std::string& name) const;
};

}  // namespace LMText
