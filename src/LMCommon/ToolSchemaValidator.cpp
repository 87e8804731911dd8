/*
 * Searches the declared tools in order for one with the given name and returns a copy of its
 * parameter schema.
 */
#include <LMCommon/ToolSchemaValidator.hpp>

namespace LMCommon {

std::optional<PlainValue> ToolSchemaValidator::parametersSchema(std::string_view toolName, const ToolDeclarations& tools) {
  if (!tools) return std::nullopt;
  for (const auto& tool : *tools) {
    if (!tool.is_object()) continue;
    const PlainValue* holder = &tool;
    auto function = tool.find("function");
    if (function != tool.end() && function->is_object()) holder = &*function;
    auto name = holder->find("name");
    if (name == holder->end() || !name->is_string() || name->get_ref<const std::string&>() != toolName) continue;
    auto parameters = holder->find("parameters");
    // The first tool of that name settles the answer: a later namesake is not tried, even when
    // this one has no usable parameters.
    if (parameters == holder->end() || !parameters->is_object()) return std::nullopt;
    return *parameters;
  }
  return std::nullopt;
}

}  // namespace LMCommon
