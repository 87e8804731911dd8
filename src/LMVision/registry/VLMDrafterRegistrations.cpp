#include <LMVision/registry/VLMDrafterRegistrations.hpp>

#include <LMCommon/json/PlainValue.hpp>
#include <jsontext/Parse.hpp>

namespace LMVision {

bool hasVisionConfiguration(std::string_view configuration) {
  // Drafter folders are written by converters in plain JSON; a parse failure
  // simply does not match.
  const auto json = jsontext::parseOrderedOrDiscarded(configuration);
  if (json.is_discarded() || !json.is_object() || json.empty()) return false;
  const auto it = json.find("vision_config");
  return it != json.end() && it->is_object() && !it->empty();
}

// Qwen35VLMMTPRegistration::rows() lives with the drafter it builds
// (families/qwen35/Qwen35MTP.cpp).

conc::Task<void> Qwen35VLMMTPRegistration::registerDrafters(LMCommon::MTPDrafterModelTypeRegistry& registry,
                                                            std::vector<DrafterRow> rows) {
  for (auto& [type, creator] : rows)
    co_await registry.registerModelType(
        type, [](const std::string& data) { return hasVisionConfiguration(data); }, std::move(creator));
}

// Gemma4AssistantRegistration::rows() lives with its drafter
// (families/gemma4/Gemma4Assistant.cpp).

conc::Task<void> Gemma4AssistantRegistration::registerDrafters(LMCommon::MTPDrafterModelTypeRegistry& registry,
                                                               std::vector<DrafterRow> rows) {
  for (auto& [type, creator] : rows) co_await registry.registerModelType(type, std::move(creator));
}

}  // namespace LMVision
