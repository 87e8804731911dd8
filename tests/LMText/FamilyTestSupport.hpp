// Helpers of the per-family configuration and construction tests: a base
// config.json with members replaced or removed, parameter shapes by dotted
// name, sanitised key lists, the text of a thrown error and creation
// through the registry's creators.
#pragma once

#include <LMText/registry/LLMTypeRegistry.hpp>

#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/json/PlainValue.hpp>

#include <arrays/Arrays.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace LMTextTesting {

// `base` with the members of `extra` set; a member whose value is null is
// removed.
inline LMCommon::PlainValue withMembers(const std::string& base, const std::string& extra) {
  LMCommon::PlainValue json = LMCommon::PlainValue::parse(base);
  const LMCommon::PlainValue additions = LMCommon::PlainValue::parse(extra);
  for (const auto& [key, value] : additions.items()) {
    if (value.is_null())
      json.erase(key);
    else
      json[key] = value;
  }
  return json;
}

inline std::map<std::string, arrays::Shape> parameterShapes(const arrays::nn::Module& model) {
  std::map<std::string, arrays::Shape> out;
  for (const auto& [key, array] : model.flattenedParameters()) out[key] = array.shape();
  return out;
}

inline std::vector<std::string> weightKeys(const LMCommon::WeightMap& weights) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : weights) keys.push_back(key);
  return keys;
}

// What `f` throws as E, "no error" when it returns.
template <class E, class F>
std::string errorText(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "no error";
}

inline std::shared_ptr<LMCommon::LanguageModel> createModel(const std::string& modelType,
                                                            const LMCommon::PlainValue& config) {
  return LMText::LLMTypeRegistry::creators().at(modelType)(config.dump());
}

}  // namespace LMTextTesting
