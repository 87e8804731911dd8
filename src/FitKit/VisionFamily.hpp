// The family of a model that sees images, as far as the memory estimate
// cares: it decides how much memory the image encoder needs on top of the
// text model.
#pragma once

#include <optional>
#include <string_view>

namespace FitKit {

enum class VisionFamily { gemma3, qwenVL, llava, smolVLM, other };

// From an architecture or model-type text, compared lower-cased; an absent
// or unknown text gives `other`.
VisionFamily visionFamily(std::optional<std::string_view> architecture);

}  // namespace FitKit
