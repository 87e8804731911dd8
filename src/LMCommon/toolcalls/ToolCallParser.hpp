// The interface every model family's tool-call parser implements: its tags,
// whether bare JSON may be a call, reading one candidate, and reading every
// call of a whole collected text.
#pragma once

#include <LMCommon/toolcalls/ToolCall.hpp>
#include <LMCommon/toolcalls/ToolSchemaValidator.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace LMCommon {

class ToolCallParser {
 public:
  virtual ~ToolCallParser() = default;

  virtual std::optional<std::string> startTag() const = 0;
  virtual std::optional<std::string> endTag() const = 0;
  virtual bool supportsBareJSON() const { return false; }
  // The one call written in `content`, or nothing. Never throws.
  virtual std::optional<ToolCall> parse(std::string_view content, const ToolDeclarations& tools) const = 0;
  // Every call of a whole collected text, in text order: the text is cut at
  // each start tag, empty pieces are dropped and each piece is read with
  // `parse`; without a start tag the whole text is read once.
  virtual std::vector<ToolCall> parseAll(std::string_view text, const ToolDeclarations& tools) const;
};

}  // namespace LMCommon
