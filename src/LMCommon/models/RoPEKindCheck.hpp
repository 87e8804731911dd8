// The check every language model family makes of its config.json, whatever
// else it reads: a "rope_scaling" kind the runtime does not know is refused
// when the model is created, with the key and the value, rather than built
// as some other rotation or failing on the first request.
#pragma once

#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/json/PlainValue.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace LMCommon {

// Every rotary kind some family builds.
const std::set<std::string>& knownRoPEKinds();

// Reads "rope_scaling" at the top level and in "text_config". Throws
// ModelFactoryError::invalidConfiguration.
void checkRoPEKinds(const PlainValue& config);

// The check on the config.json bytes (JSON5 allowed), then `create`. Bytes
// that do not parse are left to `create`, which reports them.
template <class Model>
std::function<std::shared_ptr<Model>(const std::string&)> checkingRoPEKinds(
    std::function<std::shared_ptr<Model>(const std::string&)> create) {
  return [create = std::move(create)](const std::string& bytes) {
    std::optional<PlainValue> config;
    try {
      config = JSON5Reader::parse(bytes);
    } catch (...) {}
    if (config) checkRoPEKinds(*config);
    return create(bytes);
  };
}

}  // namespace LMCommon
