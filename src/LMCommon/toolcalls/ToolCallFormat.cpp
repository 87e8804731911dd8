/*
 * Names the tool-call formats, builds their parsers and picks a format for a model folder.
 * `inferToolCallFormat` loads the folder's configuration, tries its declared parser type, then
 * searches the chat template for known markers and weighs the finding against the caller's
 * fallback. Two separate sets of names are in use: raw values for a format's own JSON form, and
 * parser types for what tokenizer configurations declare.
 */
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/toolcalls/ATEMToolCallParser.hpp>
#include <LMCommon/toolcalls/GLM4ToolCallParser.hpp>
#include <LMCommon/toolcalls/GemmaFunctionParser.hpp>
#include <LMCommon/toolcalls/JSONToolCallParser.hpp>
#include <LMCommon/toolcalls/KimiK2ToolCallParser.hpp>
#include <LMCommon/toolcalls/Llama3ToolCallParser.hpp>
#include <LMCommon/toolcalls/MiniMaxM2ToolCallParser.hpp>
#include <LMCommon/toolcalls/MistralToolCallParser.hpp>
#include <LMCommon/toolcalls/PythonicToolCallParser.hpp>
#include <LMCommon/toolcalls/Qwen35ToolCallParser.hpp>
#include <LMCommon/toolcalls/XMLFunctionParser.hpp>
#include <LMCommon/toolcalls/TokenizerToolCallConfiguration.hpp>
#include <LMCommon/toolcalls/ToolCallFormat.hpp>
#include <LMCommon/text/UnicodeCase.hpp>

#include <stdexcept>

namespace LMCommon {

// `to_json` writes these strings and `from_json` accepts them, so changing one makes values
// written earlier unreadable. The empty string is returned only for a value outside the listed
// cases.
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
  return "";
}

// Searching through `rawValue` keeps both directions in agreement, but a format must also be in
// `allToolCallFormats` to be found. The match is exact, including case.
std::optional<ToolCallFormat> toolCallFormatFromRawValue(std::string_view raw) {
  for (auto format : allToolCallFormats)
    if (rawValue(format) == raw) return format;
  return std::nullopt;
}

void to_json(PlainValue& json, ToolCallFormat format) { json = std::string(rawValue(format)); }

void from_json(const PlainValue& json, ToolCallFormat& format) {
  if (!json.is_string()) throw DecodingError::typeMismatch({}, "String");
  const auto& raw = json.get_ref<const std::string&>();
  auto known = toolCallFormatFromRawValue(raw);
  if (!known)
    throw DecodingError::dataCorrupted({}, "Cannot initialize ToolCallFormat from invalid String value " + raw);
  // Assigned only after a successful lookup, so `format` is untouched when an exception is thrown.
  format = *known;
}

// Each call gives the caller a new parser to own. Formats may share tags: `json` and `gptOSS`
// differ only in the last constructor argument, and `xmlFunction` and `qwen35` use the same tags
// with different parsers.
std::unique_ptr<ToolCallParser> makeParser(ToolCallFormat format) {
  switch (format) {
    case ToolCallFormat::json: return std::make_unique<JSONToolCallParser>("<tool_call>", "</tool_call>", true);
    case ToolCallFormat::gptOSS: return std::make_unique<JSONToolCallParser>("<tool_call>", "</tool_call>", false);
    case ToolCallFormat::lfm2:
      return std::make_unique<PythonicToolCallParser>("<|tool_call_start|>", "<|tool_call_end|>");
    case ToolCallFormat::xmlFunction: return std::make_unique<XMLFunctionParser>("<tool_call>", "</tool_call>");
    case ToolCallFormat::qwen35: return std::make_unique<Qwen35ToolCallParser>("<tool_call>", "</tool_call>");
    case ToolCallFormat::glm4: return std::make_unique<GLM4ToolCallParser>();
    case ToolCallFormat::kimiK2: return std::make_unique<KimiK2ToolCallParser>();
    case ToolCallFormat::minimaxM2: return std::make_unique<MiniMaxM2ToolCallParser>();
    case ToolCallFormat::mistral: return std::make_unique<MistralToolCallParser>();
    case ToolCallFormat::llama3: return std::make_unique<Llama3ToolCallParser>();
    case ToolCallFormat::gemma:
      return std::make_unique<GemmaFunctionParser>("<start_function_call>", "<end_function_call>", "<escape>");
    case ToolCallFormat::gemma4: return std::make_unique<GemmaFunctionParser>("<|tool_call>", "<tool_call|>", "<|\"|>");
    case ToolCallFormat::atem: return std::make_unique<ATEMToolCallParser>();
  }
  // Reached only by a value without a case above, such as a newly added format.
  throw std::logic_error("The tool-call parser of the format '" + std::string(rawValue(format)) +
                         "' is not available.");
}

const std::vector<ToolCallFormatSignature>& toolCallFormatSignatures() {
  // The order matters because the first match wins. `json` comes last since its "<tool_call>" tag
  // also appears in the `xmlFunction` markers: a template with "<function=" right after that tag
  // on a new line is taken as `xmlFunction` even if it mentions "tool_call.name". All markers of a
  // group must be present, while one matching group is enough.
  static const std::vector<ToolCallFormatSignature> signatures = {
      {ToolCallFormat::minimaxM2, {{"<minimax:tool_call>"}}},
      {ToolCallFormat::gemma4, {{"<|tool_call>", "<tool_call|>"}}},
      {ToolCallFormat::gemma, {{"<start_function_call>"}}},
      {ToolCallFormat::glm4, {{"<arg_key>"}}},
      {ToolCallFormat::lfm2, {{"<|tool_list_start|>"}}},
      // Rendered templates hold a real line feed; template source spells it
      // as the two characters backslash and "n".
      {ToolCallFormat::xmlFunction, {{"<tool_call>\n<function="}, {"<tool_call>\\n<function="}}},
      {ToolCallFormat::kimiK2, {{"<|tool_calls_section_begin|>"}}},
      {ToolCallFormat::mistral, {{"[TOOL_CALLS]"}}},
      {ToolCallFormat::json, {{"<tool_call>", "tool_call.name"}}},
  };
  return signatures;
}

// Plain substring search, with no template parsing. A template containing "<tool_call>" but not
// "tool_call.name" doesn't match `json`, and gives nothing if no other group fits.
std::optional<ToolCallFormat> detectToolCallFormat(std::string_view chatTemplate) {
  for (const auto& signature : toolCallFormatSignatures())
    for (const auto& group : signature.markerGroups) {
      bool all = true;
      for (const auto& marker : group)
        if (chatTemplate.find(marker) == std::string_view::npos) {
          all = false;
          break;
        }
      if (all) return signature.format;
    }
  return std::nullopt;
}

// Whole names are compared after lowercasing, so "GLM47" is found but a longer name that merely
// starts with "glm4" isn't. Several names can lead to one format.
std::optional<ToolCallFormat> toolCallFormatFromToolParserType(std::string_view name) {
  static const std::vector<std::pair<std::string_view, ToolCallFormat>> names = {
      {"minimax_m2", ToolCallFormat::minimaxM2},
      {"gemma4", ToolCallFormat::gemma4},
      {"function_gemma", ToolCallFormat::gemma},
      {"gemma", ToolCallFormat::gemma},
      {"glm4", ToolCallFormat::glm4},
      {"glm47", ToolCallFormat::glm4},
      {"pythonic", ToolCallFormat::lfm2},
      {"lfm2", ToolCallFormat::lfm2},
      {"qwen3_coder", ToolCallFormat::xmlFunction},
      {"qwen3_xml", ToolCallFormat::xmlFunction},
      {"xml_function", ToolCallFormat::xmlFunction},
      {"kimi_k2", ToolCallFormat::kimiK2},
      {"mistral", ToolCallFormat::mistral},
      {"json_tools", ToolCallFormat::json},
      {"json", ToolCallFormat::json},
  };
  auto lower = lowercased(name);
  for (const auto& [known, format] : names)
    if (lower == known) return format;
  return std::nullopt;
}

// `qwen35`, `gptOSS`, `atem` and `llama3` appear neither among the signatures nor among the parser
// type names, so they can be returned only when the caller passes them as the fallback.
std::optional<ToolCallFormat> inferToolCallFormat(const std::filesystem::path& directory,
                                                  std::optional<ToolCallFormat> fallback) {
  auto configuration = TokenizerToolCallConfiguration::load(directory);
  if (configuration.toolParserType)
    if (auto named = toolCallFormatFromToolParserType(*configuration.toolParserType)) return named;
  if (!configuration.chatTemplate) return fallback;
  auto detected = detectToolCallFormat(*configuration.chatTemplate);
  // From here on both values are set, which the dereferences below rely on.
  if (!detected || !fallback) return detected ? detected : fallback;
  // Formats read by frame adapters keep their own syntax even where the
  // template shows tool-call markers; Qwen 3.5 writes both the JSON and the
  // function-block payloads inside the same frame.
  switch (*fallback) {
    case ToolCallFormat::gptOSS:
    case ToolCallFormat::atem: return fallback;
    case ToolCallFormat::qwen35:
      // With `qwen35` as fallback, a detected `json` gives `qwen35`, while a detected `glm4`
      // replaces it.
      if (*detected == ToolCallFormat::json || *detected == ToolCallFormat::xmlFunction) return fallback;
      return detected;
    default: return detected;
  }
}

}  // namespace LMCommon
