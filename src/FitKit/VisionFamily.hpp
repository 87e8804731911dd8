// The family of a model that sees images, as far as the memory estimate
// cares: it decides how much memory the image encoder needs on top of the
// text model.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace FitKit {

enum class VisionFamily { gemma3, qwenVL, llava, smolVLM, other };

inline constexpr std::array<VisionFamily, 5> allVisionFamilies{
    VisionFamily::gemma3, VisionFamily::qwenVL, VisionFamily::llava, VisionFamily::smolVLM, VisionFamily::other};

// From an architecture or model-type text, compared lower-cased; an absent
// or unknown text gives `other`.
VisionFamily visionFamily(std::optional<std::string_view> architecture);

// "gemma3", "qwenVL", "llava", "smolVLM", "other": also the JSON form.
std::string_view rawValue(VisionFamily family);
// Exactly one of the five texts (letter case counts), else nothing.
std::optional<VisionFamily> visionFamilyFromRawValue(std::string_view text);

void to_json(nlohmann::json& j, const VisionFamily& family);
// Throws nlohmann::json::exception for anything but one of the five texts.
void from_json(const nlohmann::json& j, VisionFamily& family);

}  // namespace FitKit
