// The registrations that add the vision checkpoints' speculative-decoding
// drafters to the drafter type registry: the Qwen3.5 drafters, each entry
// applying only to a config.json with a non-empty "vision_config" (the text
// side registers the opposite test under the same keys), and the Gemma 4
// assistant drafters, which replace their keys. The helper runs both once at
// start-up, before any draft model is resolved.
#pragma once

#include <LMCommon/speculative/MTPDrafterRegistries.hpp>

#include <conc/Task.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace LMVision {

using DrafterCreator = LMCommon::MTPDrafterModelTypeRegistry::Creator;
using DrafterRow = std::pair<std::string, DrafterCreator>;

// Yes exactly when the bytes parse as a JSON object whose "vision_config" is
// an object with at least one member. Never throws: bad JSON answers no.
bool hasVisionConfiguration(std::string_view configuration);

struct Qwen35VLMMTPRegistration {
  // "qwen3_5", "qwen3_5_mtp", "qwen3_5_moe" with their creators, in that
  // order; the Qwen3.5 vision family adds them when its drafter exists.
  static std::vector<DrafterRow> rows();
  // Appends each row after the key's existing entries, with the vision
  // matcher, one after the other.
  static conc::Task<void> registerDrafters(LMCommon::MTPDrafterModelTypeRegistry& registry,
                                           std::vector<DrafterRow> rows);
  static conc::Task<void> registerDrafters() {
    return registerDrafters(LMCommon::MTPDrafterTypeRegistry::shared(), rows());
  }
};

struct Gemma4AssistantRegistration {
  // "gemma4_assistant", "gemma4_unified_assistant" with their creators; the
  // Gemma 4 family adds them when its assistant drafter exists.
  static std::vector<DrafterRow> rows();
  // Each row replaces every entry of its key, unconditionally.
  static conc::Task<void> registerDrafters(LMCommon::MTPDrafterModelTypeRegistry& registry,
                                           std::vector<DrafterRow> rows);
  static conc::Task<void> registerDrafters() {
    return registerDrafters(LMCommon::MTPDrafterTypeRegistry::shared(), rows());
  }
};

}  // namespace LMVision
