// Tool declarations offered to a model, typed tools, and the tool calls a
// model produces: the values the whole tool-call pipeline passes around.
#pragma once

#include <LMCommon/json/JSONValue.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/toolcalls/ToolParameter.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace LMCommon {

// A tool declaration: a map in the function-tool shape ("type": "function",
// "function": {"name", "description", "parameters"}).
using ToolDeclaration = PlainValue;

// The "name" inside the "function" map, or "" when any part is missing.
std::string toolName(const ToolDeclaration& declaration);

// The declaration of a tool declared from typed parameters.
ToolDeclaration makeToolDeclaration(const std::string& name, const std::string& description,
                                    const std::vector<ToolParameter>& parameters);

class ToolProtocol {
 public:
  virtual ~ToolProtocol() = default;
  virtual const ToolDeclaration& schema() const = 0;
};

// A tool with a handler. Input and Output convert to and from JSON through
// nlohmann's to_json/from_json.
template <typename Input, typename Output>
class Tool : public ToolProtocol {
 public:
  using Handler = std::function<Output(const Input&)>;

  Tool(ToolDeclaration schema, Handler handler) : schema_(std::move(schema)), handler_(std::move(handler)) {}
  Tool(const std::string& name, const std::string& description, const std::vector<ToolParameter>& parameters,
       Handler handler)
      : schema_(makeToolDeclaration(name, description, parameters)), handler_(std::move(handler)) {}

  const ToolDeclaration& schema() const override { return schema_; }
  const Handler& handler() const { return handler_; }

 private:
  ToolDeclaration schema_;
  Handler handler_;
};

struct ToolCall {
  struct Function {
    std::string name;
    JSONObject arguments;

    Function() = default;
    Function(std::string name, JSONObject arguments) : name(std::move(name)), arguments(std::move(arguments)) {}
    // Arguments given as plain values (a JSON reader's or a literal reader's
    // output); each value is converted to a JSONValue.
    static Function fromPlainArguments(std::string name, const PlainValue& arguments);

    static Function decode(const PlainValue& json, std::vector<std::string> path = {});
    PlainValue toJSON() const;

    friend bool operator==(const Function& a, const Function& b);
    std::size_t hash() const;
  };

  Function function;
  std::optional<std::string> id;

  static ToolCall decode(const PlainValue& json);
  PlainValue toJSON() const;

  friend bool operator==(const ToolCall& a, const ToolCall& b);
  std::size_t hash() const;
};

}  // namespace LMCommon

template <>
struct std::hash<LMCommon::ToolCall> {
  std::size_t operator()(const LMCommon::ToolCall& v) const { return v.hash(); }
};
