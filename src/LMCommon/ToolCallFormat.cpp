/*
 * Turns tool-call formats into their raw text and back, with one switch serving both directions so
 * that they cannot disagree.
 */
#include <LMCommon/ToolCallFormat.hpp>

namespace LMCommon {

std::string_view rawValue(ToolCallFormat format) {
  switch (format) {
    case ToolCallFormat::json: return "json";
    case ToolCallFormat::lfm2: return "lfm2";
    case ToolCallFormat::xmlFunction: return "xml_function";
    case ToolCallFormat::qwen35: return "qwen3_5";
    case ToolCallFormat::glm4: return "glm4";
    case ToolCallFormat::gemma: return "gemma";
    case ToolCallFormat::gemma4: return "gemma4";
    case ToolCallFormat::kimiK2: return "kimi_k2";
    case ToolCallFormat::minimaxM2: return "minimax_m2";
    case ToolCallFormat::atem: return "atem";
    case ToolCallFormat::mistral: return "mistral";
    case ToolCallFormat::llama3: return "llama3";
    case ToolCallFormat::gptOSS: return "gpt_oss";
  }
  // Reached only by a value outside the enumeration, as each enumerator returns above.
  return "";
}

// The match is exact and case-sensitive. A new format must also be listed in allToolCallFormats,
// or its text will not be found.
std::optional<ToolCallFormat> toolCallFormatFromRawValue(std::string_view raw) {
  for (auto format : allToolCallFormats)
    if (rawValue(format) == raw) return format;
  return std::nullopt;
}

}  // namespace LMCommon
