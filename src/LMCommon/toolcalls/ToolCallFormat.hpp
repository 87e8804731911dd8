// The tool-call syntaxes that model families write, the parser of each, and
// how a model folder's syntax is worked out from its tokenizer configuration
// and chat template. Each format travels as its raw text.
#pragma once

#include <LMCommon/json/PlainValue.hpp>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    ToolCallFormat::json,      ToolCallFormat::lfm2,  ToolCallFormat::xmlFunction, ToolCallFormat::qwen35,
    ToolCallFormat::glm4,      ToolCallFormat::gemma, ToolCallFormat::gemma4,      ToolCallFormat::kimiK2,
    ToolCallFormat::minimaxM2, ToolCallFormat::atem,  ToolCallFormat::mistral,     ToolCallFormat::llama3,
    ToolCallFormat::gptOSS,
};

std::string_view rawValue(ToolCallFormat format);
// Exact match only; anything else gives no format.
std::optional<ToolCallFormat> toolCallFormatFromRawValue(std::string_view raw);

// Encoded as the raw value. Decoding anything but a known raw value throws
// DecodingError.
void to_json(PlainValue& json, ToolCallFormat format);
void from_json(const PlainValue& json, ToolCallFormat& format);

class ToolCallParser;

// A new parser for the format, with the format's tags and settings.
std::unique_ptr<ToolCallParser> makeParser(ToolCallFormat format);

// A format recognised in a chat template: the format matches when every
// marker of one of its groups occurs in the template.
struct ToolCallFormatSignature {
  ToolCallFormat format;
  std::vector<std::vector<std::string>> markerGroups;
};

// The signatures in the order they are tried; earlier entries win.
const std::vector<ToolCallFormatSignature>& toolCallFormatSignatures();

// The format of the first signature whose markers the template holds.
std::optional<ToolCallFormat> detectToolCallFormat(std::string_view chatTemplate);

// The format a tokenizer configuration's "tool_parser_type" names, compared
// without regard to case; nothing for a name it does not know.
std::optional<ToolCallFormat> toolCallFormatFromToolParserType(std::string_view name);

// The format of the model in `directory`: a known "tool_parser_type" first,
// then the chat template's signature, reconciled with the format the caller
// already has for the model (`fallback`). Never fails.
std::optional<ToolCallFormat> inferToolCallFormat(const std::filesystem::path& directory,
                                                  std::optional<ToolCallFormat> fallback);

}  // namespace LMCommon
