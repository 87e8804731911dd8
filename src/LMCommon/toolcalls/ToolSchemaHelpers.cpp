/*
 * Looks up tool declarations and converts argument text by the schemas found there. The look-ups
 * share schemaMember, which answers null for a missing key or a non-map, so a chain of them ends
 * at the first gap. The pointers they return point into the declarations and are copied before a
 * public function returns. Type collection is recursive: acceptedTypes calls addAcceptedTypes,
 * which calls it again for each branch of a combined schema.
 */
#include <LMCommon/toolcalls/ToolArgumentCoercion.hpp>
#include <LMCommon/toolcalls/ToolSchemaHelpers.hpp>
#include <LMCommon/text/UnicodeWhitespace.hpp>

#include <cmath>
#include <set>

namespace LMCommon {

namespace {

// The member `key` of a map, or null when the value is not a map or lacks it.
const PlainValue* schemaMember(const PlainValue& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Matches only tools that wrap their name in a "function" map; the comparison is exact.
bool namesTool(const PlainValue& tool, std::string_view name) {
  const auto* function = schemaMember(tool, "function");
  if (!function || !function->is_object()) return false;
  const auto* toolName = schemaMember(*function, "name");
  return toolName && toolName->is_string() && toolName->get_ref<const std::string&>() == name;
}

// The result points into `tool`, so it is valid only as long as the declaration is neither changed
// nor destroyed.
const PlainValue* properties(const PlainValue& tool) {
  const auto* function = schemaMember(tool, "function");
  const auto* parameters = function ? schemaMember(*function, "parameters") : nullptr;
  if (!parameters || !parameters->is_object()) return nullptr;
  const auto* found = schemaMember(*parameters, "properties");
  return found && found->is_object() ? found : nullptr;
}

void addAcceptedTypes(const PlainValue& schema, std::set<std::string>& types) {
  if (const auto* type = schemaMember(schema, "type")) {
    if (type->is_string()) types.insert(type->get<std::string>());
    if (type->is_array())
      for (const auto& name : *type)
        if (name.is_string()) types.insert(name.get<std::string>());
  }
  // Listed values add their own types to those "type" names: an enum of 1, "a" and null adds
  // integer, string and null.
  if (const auto* values = schemaMember(schema, "enum"); values && values->is_array()) {
    for (const auto& value : *values) {
      if (value.is_null())
        types.insert("null");
      else if (value.is_boolean())
        types.insert("boolean");
      else if (value.is_number_integer())
        types.insert("integer");
      else if (value.is_number_float())
        types.insert("number");
      else if (value.is_string())
        types.insert("string");
      else if (value.is_array())
        types.insert("array");
      else if (value.is_object())
        types.insert("object");
    }
  }
  // The branches are joined as a union for all three keywords, allOf included. A branch that names
  // no type adds "string", because acceptedTypes falls back to it.
  for (const char* key : {"anyOf", "oneOf", "allOf"}) {
    const auto* branches = schemaMember(schema, key);
    if (!branches || !branches->is_array()) continue;
    bool allMaps = true;
    for (const auto& branch : *branches) allMaps = allMaps && branch.is_object();
    // One branch that is not a map makes the whole keyword count for nothing; the map branches
    // beside it are not read either.
    if (!allMaps) continue;
    for (const auto& branch : *branches)
      for (auto& name : acceptedTypes(branch)) types.insert(std::move(name));
  }
}

}  // namespace

bool isDeclaredTool(std::string_view name, const ToolDeclarations& tools) {
  if (!tools || tools->empty()) return true;
  for (const auto& tool : *tools)
    if (namesTool(tool, name)) return true;
  return false;
}

std::optional<std::string> declaredType(std::string_view parameter, std::string_view tool,
                                        const ToolDeclarations& tools) {
  if (!tools) return std::nullopt;
  for (const auto& candidate : *tools) {
    if (!namesTool(candidate, tool)) continue;
    const auto* props = properties(candidate);
    const auto* schema = props ? schemaMember(*props, parameter) : nullptr;
    const auto* type = schema ? schemaMember(*schema, "type") : nullptr;
    // Without a type string here the search goes on to later tools of the same name.
    if (type && type->is_string()) return type->get<std::string>();
  }
  return std::nullopt;
}

PlainValue parameterProperties(std::string_view tool, const ToolDeclarations& tools) {
  if (tools)
    for (const auto& candidate : *tools)
      if (namesTool(candidate, tool))
        if (const auto* props = properties(candidate)) return *props;
  return PlainValue::object();
}

std::vector<std::string> acceptedTypes(const std::optional<PlainValue>& schema) {
  if (!schema) return {"string"};
  // The set removes duplicates and gives the sorted order of the result.
  std::set<std::string> types;
  addAcceptedTypes(*schema, types);
  if (types.empty()) return {"string"};
  return {types.begin(), types.end()};
}

PlainValue convertArgument(std::string_view text, std::string_view parameter, std::string_view tool,
                           const ToolDeclarations& tools) {
  PlainValue unchanged = std::string(text);
  if (!tools) return unchanged;
  auto parameters = ToolSchemaValidator::parametersSchema(tool, tools);
  if (!parameters) return unchanged;
  const auto* props = schemaMember(*parameters, "properties");
  if (!props || !props->is_object()) return unchanged;
  // A parameter the schema does not describe still goes through coercion, with no schema, whereas
  // a tool without a readable "properties" map returns the text before this point.
  std::optional<PlainValue> schema;
  if (const auto* own = schemaMember(*props, parameter); own && own->is_object()) schema = *own;
  return coerceArgumentValue(JSONValue(std::string(text)), schema, 0).plainValue();
}

// Rebuilds arrays and objects element by element, so a non-finite number is replaced at any level;
// it becomes a string such as "inf". The recursion has no depth limit of its own, so callers must
// bound the nesting first, as readJSONContainer does.
PlainValue jsonSafeValue(const PlainValue& value) {
  if (value.is_number_float() && !std::isfinite(value.get<double>())) return std::to_string(value.get<double>());
  if (value.is_array()) {
    PlainValue out = PlainValue::array();
    for (const auto& element : value) out.push_back(jsonSafeValue(element));
    return out;
  }
  if (value.is_object()) {
    PlainValue out = PlainValue::object();
    for (const auto& [key, element] : value.items()) out[key] = jsonSafeValue(element);
    return out;
  }
  // Neither kind has a plain JSON form, so its dumped text takes its place as a string.
  if (value.is_binary() || value.is_discarded()) return value.dump();
  return value;
}

std::string_view trimmingWhitespace(std::string_view text) { return trimWhitespace(text); }

// Removes a single layer: ""a"" becomes "a" with its inner quotes kept. Line breaks at the ends
// are not trimmed, so a quote followed by one does not count as the last character.
std::string strippingMatchingQuotes(std::string_view text) {
  auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "";
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  // A lone quote character is both front and back and so matches itself; the size test turns it
  // into an empty string instead of letting size() - 2 wrap around.
  if ((text.front() == '"' && text.back() == '"') || (text.front() == '\'' && text.back() == '\''))
    return text.size() < 2 ? std::string() : std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

}  // namespace LMCommon
