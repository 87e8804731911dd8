/*
 * Maps text to vision families in two separate ways. visionFamily is forgiving: it ignores case,
 * folds many architecture names into one family and falls back to other. The raw values used for
 * JSON are exact, and from_json throws on a text it does not know.
 */
#include <FitKit/VisionFamily.hpp>

#include <algorithm>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace FitKit {

VisionFamily visionFamily(std::optional<std::string_view> architecture) {
  if (!architecture) return VisionFamily::other;
  // Built once, on the first call that has a text. Keys must be lower case, because the lookup
  // text is lowered before the search.
  static const std::unordered_map<std::string, VisionFamily> families{
      {"gemma3", VisionFamily::gemma3},       {"gemma3_text", VisionFamily::gemma3},
      {"paligemma", VisionFamily::gemma3},    {"qwen2_vl", VisionFamily::qwenVL},
      {"qwen2_5_vl", VisionFamily::qwenVL},   {"qwen3_vl", VisionFamily::qwenVL},
      {"qwen3_vl_moe", VisionFamily::qwenVL}, {"qwen2vl", VisionFamily::qwenVL},
      {"qwen25vl", VisionFamily::qwenVL},     {"qwen3vl", VisionFamily::qwenVL},
      {"qwen3vlmoe", VisionFamily::qwenVL},   {"llava", VisionFamily::llava},
      {"llava_next", VisionFamily::llava},    {"llava_qwen2", VisionFamily::llava},
      {"mistral3", VisionFamily::llava},      {"pixtral", VisionFamily::llava},
      {"smolvlm", VisionFamily::smolVLM},     {"idefics3", VisionFamily::smolVLM},
  };
  std::string lower(*architecture);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = families.find(lower);
  return it == families.end() ? VisionFamily::other : it->second;
}

std::string_view rawValue(VisionFamily family) {
  switch (family) {
    case VisionFamily::gemma3: return "gemma3";
    case VisionFamily::qwenVL: return "qwenVL";
    case VisionFamily::llava: return "llava";
    case VisionFamily::smolVLM: return "smolVLM";
    case VisionFamily::other: return "other";
  }
  // Reached just for a value outside the enumerators, such as one made by a cast.
  return "other";
}

// Searches through rawValue, so both directions share one set of texts. A new family must also
// enter allVisionFamilies, or its text will not be read back.
std::optional<VisionFamily> visionFamilyFromRawValue(std::string_view text) {
  for (auto family : allVisionFamilies)
    if (rawValue(family) == text) return family;
  return std::nullopt;
}

void to_json(nlohmann::json& j, const VisionFamily& family) { j = std::string(rawValue(family)); }

void from_json(const nlohmann::json& j, VisionFamily& family) {
  std::optional<VisionFamily> read;
  if (j.is_string()) read = visionFamilyFromRawValue(j.get_ref<const std::string&>());
  if (!read) throw nlohmann::json::type_error::create(302, "not a vision family", &j);
  family = *read;
}

}  // namespace FitKit
