// The error of running a tool call against a tool that declares another name.
// Its description is the only text it carries.
#pragma once

#include <stdexcept>
#include <string>

namespace LMCommon {

class ToolError : public std::runtime_error {
 public:
  enum class Kind { nameMismatch };

  // `toolName` is the name the tool declares, `functionName` the one the call
  // asked for.
  static ToolError nameMismatch(std::string toolName, std::string functionName);

  Kind kind() const { return kind_; }
  const std::string& toolName() const { return toolName_; }
  const std::string& functionName() const { return functionName_; }
  std::string errorDescription() const { return what(); }

 private:
  ToolError(Kind kind, std::string toolName, std::string functionName, const std::string& description);
  Kind kind_;
  std::string toolName_;
  std::string functionName_;
};

}  // namespace LMCommon
