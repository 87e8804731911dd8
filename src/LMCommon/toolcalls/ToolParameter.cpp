/*
 * Builds tool parameter descriptions and turns them into JSON-schema fragments. Schema building is
 * a mutual recursion: a parameter asks its type for a fragment, an array type asks its element
 * type, and an object type goes through objectSchema back to its own parameters. The result is a
 * fresh value, and the descriptions are not changed by it.
 */
#include <LMCommon/toolcalls/ToolParameter.hpp>

namespace LMCommon {

ToolParameterType ToolParameterType::array(ToolParameterType elementType) {
  ToolParameterType t(Kind::array);
  // Copies of the type share this one element; as it is const, no copy can change it for the
  // others.
  t.element_ = std::make_shared<const ToolParameterType>(std::move(elementType));
  return t;
}

ToolParameterType ToolParameterType::object(std::vector<ToolParameter> properties) {
  ToolParameterType t(Kind::object);
  t.properties_ = std::make_shared<const std::vector<ToolParameter>>(std::move(properties));
  return t;
}

PlainValue objectSchema(const std::vector<ToolParameter>& parameters) {
  PlainValue properties = PlainValue::object();
  PlainValue required = PlainValue::array();
  for (const auto& parameter : parameters) {
    properties[parameter.name] = parameter.schema();
    // The names are listed in declaration order.
    if (parameter.isRequired) required.push_back(parameter.name);
  }
  return {{"type", "object"}, {"properties", properties}, {"required", required}};
}

PlainValue ToolParameterType::schema() const {
  switch (kind_) {
    case Kind::string: return {{"type", "string"}};
    case Kind::boolean: return {{"type", "boolean"}};
    case Kind::integer: return {{"type", "integer"}};
    case Kind::number: return {{"type", "number"}};
    case Kind::data: return {{"type", "string"}, {"contentEncoding", "base64"}};
    case Kind::array: return {{"type", "array"}, {"items", element_->schema()}};
    case Kind::object: return objectSchema(*properties_);
  }
  // Reached only if `kind_` holds none of the enumerators above.
  return PlainValue::object();
}

ToolParameter ToolParameter::required(std::string name, ToolParameterType type, std::string description,
                                      PlainValue extraProperties) {
  return {std::move(name), std::move(type), std::move(description), true, std::move(extraProperties)};
}

ToolParameter ToolParameter::optional(std::string name, ToolParameterType type, std::string description,
                                      PlainValue extraProperties) {
  return {std::move(name), std::move(type), std::move(description), false, std::move(extraProperties)};
}

PlainValue ToolParameter::schema() const {
  PlainValue fragment = type.schema();
  fragment["description"] = description;
  // Extras are written last, so a key such as "type" or "description" among them replaces the
  // generated one. Extras that are not a map are ignored.
  if (extraProperties.is_object())
    for (const auto& [key, value] : extraProperties.items()) fragment[key] = value;
  return fragment;
}

}  // namespace LMCommon
