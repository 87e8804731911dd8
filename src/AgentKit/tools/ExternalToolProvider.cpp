/*
 * Joins several tool providers into one and holds the helpers that write tool schemas and read
 * call arguments. toolSchemas gathers the lists of the providers, while descriptor and call ask
 * them in order and settle on the first that knows the name. The composite caches nothing, so a
 * request sees what the providers answer at that moment.
 */
#include <AgentKit/tools/ExternalToolProvider.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

namespace AgentKit {

using EngineKit::JSONValue;

ExternalToolDescriptor::ExternalToolDescriptor(std::string name_, std::optional<std::string> displayName_,
                                               bool requiresApproval_, std::optional<ToolClass> toolClass_,
                                               bool readOnly_, bool runsAlone_)
    : name(std::move(name_)),
      requiresApproval(requiresApproval_),
      toolClass(toolClass_),
      readOnly(readOnly_),
      runsAlone(runsAlone_) {
  // Reads the member name, because the parameter name_ has already been moved from.
  displayName = displayName_ ? std::move(*displayName_) : name;
}

conc::Task<std::vector<JSONValue>> CompositeToolProvider::toolSchemas() {
  std::vector<JSONValue> all;
  for (const auto& provider : providers_) {
    auto schemas = co_await provider->toolSchemas();
    all.insert(all.end(), std::make_move_iterator(schemas.begin()), std::make_move_iterator(schemas.end()));
  }
  co_return all;
}

conc::Task<std::optional<ExternalToolDescriptor>> CompositeToolProvider::descriptor(std::string name) {
  for (const auto& provider : providers_)
    if (auto found = co_await provider->descriptor(name)) co_return found;
  co_return std::nullopt;
}

conc::Task<std::string> CompositeToolProvider::call(std::string name, std::string arguments) {
  // Routing goes by descriptor, so a provider that does not currently describe the tool is passed
  // over. An error thrown by the chosen provider's call goes to the caller; later providers are
  // not tried.
  for (const auto& provider : providers_)
    if (co_await provider->descriptor(name)) co_return co_await provider->call(name, arguments);
  throw ToolCallError("Unknown tool '" + name + "'.");
}

namespace ExternalToolSchema {

JSONValue function(std::string_view name, std::string_view description, JSONValue::Object properties,
                   const std::vector<std::string>& required) {
  JSONValue::Array names;
  for (const auto& r : required) names.emplace_back(r);
  return JSONValue::object({
      {"type", "function"},
      {"function", JSONValue::object({
                       {"name", name},
                       {"description", description},
                       {"parameters", JSONValue::object({{"type", "object"},
                                                         {"properties", JSONValue(std::move(properties))},
                                                         {"required", JSONValue(std::move(names))}})},
                   })},
  });
}

std::optional<std::string> name(const JSONValue& schema) {
  const auto* object = schema.objectValue();
  if (!object) return std::nullopt;
  // Each level is checked before it is entered, so a schema of another shape gives nothing instead
  // of an error.
  auto function = object->find("function");
  if (function == object->end() || !function->second.objectValue()) return std::nullopt;
  const auto& inner = *function->second.objectValue();
  auto n = inner.find("name");
  if (n == inner.end() || !n->second.stringValue()) return std::nullopt;
  return *n->second.stringValue();
}

JSONValue::Object parseArguments(std::string_view text) {
  auto trimmed = OrvaneCore::TextUnits::trimmed(text);
  // A tool without parameters may be sent empty text, which stands for {}.
  if (trimmed.empty()) return {};
  JSONValue value;
  try {
    value = OrvaneCore::JSONDecoder{}.decode<JSONValue>(trimmed);
  } catch (const std::exception&) {
    throw ToolCallError("Arguments must be a JSON object.");
  }
  // Valid JSON such as [1] decodes without error and is refused here.
  if (!value.objectValue()) throw ToolCallError("Arguments must be a JSON object.");
  return *value.objectValue();
}

}  // namespace ExternalToolSchema

}  // namespace AgentKit
