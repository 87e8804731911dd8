// The tool-call syntaxes that model families write. Each format travels as its
// raw text; reading an unknown text gives no format.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace LMCommon {

enum class ToolCallFormat {
  json,
  lfm2,
  xmlFunction,
  qwen35,
  glm4,
  gemma,
  gemma4,
  kimiK2,
  minimaxM2,
  atem,
  mistral,
  llama3,
  gptOSS,
};

inline constexpr std::array<ToolCallFormat, 13> allToolCallFormats = {
    ToolCallFormat::json,   ToolCallFormat::lfm2,     ToolCallFormat::xmlFunction,
    ToolCallFormat::qwen35, ToolCallFormat::glm4,     ToolCallFormat::gemma,
    ToolCallFormat::gemma4, ToolCallFormat::kimiK2,   ToolCallFormat::minimaxM2,
    ToolCallFormat::atem,   ToolCallFormat::mistral,  ToolCallFormat::llama3,
    ToolCallFormat::gptOSS,
};

std::string_view rawValue(ToolCallFormat format);
std::optional<ToolCallFormat> toolCallFormatFromRawValue(std::string_view raw);

}  // namespace LMCommon
