// Looks up the parameter schema that a request declares for a tool.
#pragma once

#include <LMCommon/ToolCall.hpp>

#include <optional>
#include <string_view>
#include <vector>

namespace LMCommon {

// The request's tool declarations; absent when no tools were declared.
using ToolDeclarations = std::optional<std::vector<ToolDeclaration>>;

struct ToolSchemaValidator {
  // The "parameters" map of the first tool whose "function" map (or, for a
  // tool without one, whose own top level) has the given "name"; absent when
  // no tool matches or the matching tool has no "parameters" map.
  static std::optional<PlainValue> parametersSchema(std::string_view toolName, const ToolDeclarations& tools);
};

}  // namespace LMCommon
