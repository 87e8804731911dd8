/*
 * Compares the rotary kind named in a configuration with one shared set of names and throws on the
 * first unknown one. The top level is checked before "text_config"; absent or oddly typed entries
 * pass.
 */
#include <LMCommon/models/RoPEKindCheck.hpp>

#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

namespace LMCommon {

namespace {

void checkLevel(const PlainValue& level, const std::string& prefix) {
  if (!level.is_object()) return;
  const auto scaling = level.find("rope_scaling");
  if (scaling == level.end() || !scaling->is_object()) return;
  // The first key holding a string decides: with "rope_type" as "su", "type" is not looked at.
  for (const char* key : {"rope_type", "type"}) {
    const auto kind = scaling->find(key);
    if (kind == scaling->end() || !kind->is_string()) continue;
    const std::string name = kind->get<std::string>();
    if (!knownRoPEKinds().count(name))
      throw ModelFactoryError::invalidConfiguration(prefix + "rope_scaling." + key + " is '" + name +
                                                    "', a rotary kind this runtime does not know");
    return;
  }
}

}  // namespace

const std::set<std::string>& knownRoPEKinds() {
  // Built once, on a copy, so the default set is not changed by the additions.
  static const std::set<std::string> kinds = [] {
    std::set<std::string> all = defaultSupportedRoPETypes();
    // Kinds that only some families build themselves.
    all.insert({"dynamic", "su"});
    return all;
  }();
  return kinds;
}

void checkRoPEKinds(const PlainValue& config) {
  checkLevel(config, "");
  if (const auto text = config.find("text_config"); text != config.end()) checkLevel(*text, "text_config.");
}

}  // namespace LMCommon
