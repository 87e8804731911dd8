/*
 * Converts between a configuration object and its one text value, so that encoding and then
 * decoding gives an equal record, while further keys of the source do not survive the trip.
 */
#include <LMVision/registry/BaseProcessorConfiguration.hpp>

#include <LMCommon/json/ConfigurationDecoding.hpp>

namespace LMVision {

BaseProcessorConfiguration BaseProcessorConfiguration::decode(const LMCommon::PlainValue& json) {
  using namespace LMCommon::ConfigurationDecoding;
  requireObject(json, {});
  return {readString(requireMember(json, "processor_class", {}), {"processor_class"})};
}

LMCommon::PlainValue BaseProcessorConfiguration::encode() const {
  LMCommon::PlainValue object = LMCommon::PlainValue::object();
  object["processor_class"] = processorClass;
  return object;
}

}  // namespace LMVision
