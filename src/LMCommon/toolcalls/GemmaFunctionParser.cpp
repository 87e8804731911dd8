/*
 * Reads calls of the form call:name{key:value,...}, with or without the surrounding tags. scanner_
 * finds the separators and the closing brace while respecting quotes and the escape marker; each
 * value is then read according to its marker, its declared type or its own shape.
 */
#include <LMCommon/toolcalls/GemmaFunctionParser.hpp>
#include <LMCommon/toolcalls/ToolCallText.hpp>
#include <LMCommon/toolcalls/ToolSchemaHelpers.hpp>
#include <LMCommon/text/UnicodeCase.hpp>
#include <LMCommon/text/UnicodeWhitespace.hpp>

namespace LMCommon {

// escapeMarker is copied into its field, not moved, because scanner_ is built from it afterwards.
GemmaFunctionParser::GemmaFunctionParser(std::string startTag, std::string endTag, std::string escapeMarker)
    : startTag_(std::move(startTag)),
      endTag_(std::move(endTag)),
      escapeMarker_(escapeMarker),
      scanner_({U'"'}, escapeMarker),
      structuredValues_(StructuredTextScanner({U'"'})) {}

std::optional<ToolCall> GemmaFunctionParser::parse(std::string_view content, const ToolDeclarations& tools) const {
  if (!startTag_ || !endTag_ || !escapeMarker_) return std::nullopt;
  if (!startTag_->empty())
    if (auto at = content.find(*startTag_); at != std::string_view::npos)
      content = content.substr(at + startTag_->size());
  if (!endTag_->empty())
    if (auto at = content.find(*endTag_); at != std::string_view::npos) content = content.substr(0, at);
  auto callAt = content.find("call:");
  if (callAt == std::string_view::npos) return std::nullopt;
  auto text = content.substr(callAt + 5);
  auto open = scanner_.firstTopLevelIndex(U'{', text);
  if (!open) return std::nullopt;
  auto close = scanner_.indexOfMatchingClose(text, *open);
  if (!close) return std::nullopt;
  auto name = std::string(text.substr(0, *open));
  if (name.empty()) return std::nullopt;

  const auto& marker = *escapeMarker_;
  PlainValue arguments = PlainValue::object();
  for (auto piece : scanner_.split(text.substr(*open + 1, *close - *open - 1), U',')) {
    auto colon = scanner_.firstTopLevelIndex(U':', piece);
    // A piece without a key is skipped, and the other arguments still count.
    if (!colon || *colon == 0) continue;
    std::string key(piece.substr(0, *colon));
    auto raw = trimmingWhitespace(piece.substr(*colon + 1));
    if (!marker.empty() && raw.starts_with(marker)) {
      auto inner = raw.substr(marker.size());
      // Without a second marker, find gives npos and the rest of the piece is taken.
      inner = inner.substr(0, inner.find(marker));
      arguments[key] = convertArgument(inner, key, name, tools);
      continue;
    }
    if (auto type = declaredType(key, name, tools)) {
      auto lower = lowercased(*type);
      // The prefix test also covers spellings with parameters, such as "dict[str, int]" or
      // "list[int]".
      bool structured = lower == "object" || lower == "array" || lower.starts_with("dict") || lower.starts_with("list");
      std::optional<PlainValue> value;
      if (structured) value = structuredValues_.parse(raw);
      // A structured value that cannot be read falls back to convertArgument with its raw text.
      arguments[key] = value ? *value : convertArgument(raw, key, name, tools);
      continue;
    }
    // With no declared type the text decides: a readable array or object is stored as such,
    // everything else as a string.
    auto value = structuredValues_.parse(raw);
    arguments[key] = value ? *value : PlainValue(std::string(raw));
  }
  return makePlainToolCall(std::move(name), arguments);
}

}  // namespace LMCommon
