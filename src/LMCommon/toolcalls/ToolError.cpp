#include <LMCommon/toolcalls/ToolError.hpp>

namespace LMCommon {

ToolError::ToolError(Kind kind, std::string toolName, std::string functionName, const std::string& description)
    : std::runtime_error(description),
      kind_(kind),
      toolName_(std::move(toolName)),
      functionName_(std::move(functionName)) {}

ToolError ToolError::nameMismatch(std::string toolName, std::string functionName) {
  // Names go in as they are: no quoting or escaping of apostrophes.
  auto description = "Tool name mismatch: expected '" + toolName + "' but got '" + functionName + "'";
  return ToolError(Kind::nameMismatch, std::move(toolName), std::move(functionName), description);
}

}  // namespace LMCommon
