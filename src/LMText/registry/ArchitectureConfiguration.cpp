/*
 * Reads the architecture names strictly, so one bad entry fails the whole decode, and answers
 * exact, case-sensitive lookups over them by linear search.
 */
#include <LMText/registry/ArchitectureConfiguration.hpp>

#include <LMCommon/json/ConfigurationDecoding.hpp>

#include <algorithm>

namespace LMText {

using namespace LMCommon::ConfigurationDecoding;

ArchitectureConfiguration ArchitectureConfiguration::decode(const LMCommon::PlainValue& json) {
  requireObject(json, {});
  ArchitectureConfiguration configuration;
  const auto* list = optionalMember(json, "architectures");
  // The empty list makes has() false for every name, so callers need no separate test for an
  // absent key.
  if (!list) return configuration;
  if (!list->is_array()) throw LMCommon::DecodingError::typeMismatch({"architectures"}, "Array<String>");
  for (std::size_t i = 0; i < list->size(); ++i)
    configuration.architectures.push_back(readString((*list)[i], {"architectures", std::to_string(i)}));
  return configuration;
}

bool ArchitectureConfiguration::has(const std::string& name) const {
  return std::find(architectures.begin(), architectures.end(), name) != architectures.end();
}

}  // namespace LMText
