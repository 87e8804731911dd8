// Turning a request's tool definitions and response format into the on-device
// framework's schema dialect: a fixed subset of JSON Schema, a unique title on
// every object, the property order under "x-order", and every object closed.
#include "EngineKit/AppleFoundationEngine.hpp"

#include <algorithm>

namespace EngineKit {

namespace {

// Null when the key is absent. The pointer leads into the object itself, so it is good only while
// that object lives unchanged.
const JSONValue* member(const JSONValue::Object& o, const char* name) {
  auto it = o.find(name);
  return it == o.end() ? nullptr : &it->second;
}

// Goes through JSON text because decode takes a string. Nothing comes back if either the writing
// or the decoding fails.
std::optional<FoundationModels::GenerationSchema> toFramework(const JSONValue& converted) {
  try {
    return FoundationModels::GenerationSchema::decode(FoundationModels::jsonString(converted));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// An entry without a function object or a string name is skipped, while a missing description
// becomes an empty string. Parameters are kept whatever their type; makeTools checks that they are
// an object.
std::vector<AppleFoundationEngine::ToolDescription> AppleFoundationEngine::toolSpecs(
    const std::vector<JSONValue>& tools) {
  std::vector<ToolDescription> out;
  for (const auto& entry : tools) {
    const auto* o = entry.objectValue();
    if (!o) continue;
    const auto* fn = member(*o, "function");
    if (!fn || !fn->objectValue()) continue;
    const auto& f = *fn->objectValue();
    const auto* name = member(f, "name");
    if (!name || !name->stringValue()) continue;
    ToolDescription described{*name->stringValue(), "", std::nullopt};
    if (auto d = member(f, "description"); d && d->stringValue()) described.description = *d->stringValue();
    if (auto p = member(f, "parameters")) described.parameters = *p;
    out.push_back(std::move(described));
  }
  return out;
}

// Each nested name is built from the path to it, which sets the titles apart: an object property
// "place" of the tool "weather" is titled "weather_place".
std::optional<JSONValue> AppleFoundationEngine::objectSchema(const JSONValue::Object& source,
                                                             const std::string& title) {
  JSONValue::Object properties;
  if (auto p = member(source, "properties"); p && p->objectValue()) {
    for (const auto& [key, value] : *p->objectValue()) {
      auto converted = propertySchema(value, title + "_" + key);
      // One property that cannot be expressed fails the whole object, and through the recursion
      // each object around it.
      if (!converted) return std::nullopt;
      properties.emplace(key, std::move(*converted));
    }
  }
  std::vector<std::string> required;
  if (auto r = member(source, "required"); r && r->arrayValue()) {
    for (const auto& e : *r->arrayValue()) {
      const auto* name = e.stringValue();
      // Drops repeats and names without a property. With the properties a, b and c, a required
      // list of b, x, b becomes just b, and the order is b, a, c.
      if (name && properties.contains(*name) && std::find(required.begin(), required.end(), *name) == required.end())
        required.push_back(*name);
    }
  }
  // Required properties first, then the rest sorted by name.
  std::vector<std::string> rest;
  for (const auto& [key, value] : properties)
    if (std::find(required.begin(), required.end(), key) == required.end()) rest.push_back(key);
  // Sorting makes the order independent of how the object iterates its keys.
  std::sort(rest.begin(), rest.end());
  std::vector<std::string> order = required;
  order.insert(order.end(), rest.begin(), rest.end());

  auto strings = [](const std::vector<std::string>& names) {
    JSONValue::Array a;
    for (const auto& n : names) a.emplace_back(n);
    return JSONValue(std::move(a));
  };
  // The properties are moved out here, so the required and order lists, which are worked out from
  // them, have to be finished first.
  JSONValue::Object out{{"type", "object"},
                        {"title", title},
                        {"properties", JSONValue(std::move(properties))},
                        {"required", strings(required)},
                        {"x-order", strings(order)},
                        {"additionalProperties", false}};
  if (auto d = member(source, "description")) out.emplace("description", *d);
  return JSONValue(std::move(out));
}

// Copies only the keywords handled below, so others, such as a minimum, are lost without an error.
// A missing type, a type given as a list or a type not named below gives nothing.
std::optional<JSONValue> AppleFoundationEngine::propertySchema(const JSONValue& value, const std::string& name) {
  const auto* v = value.objectValue();
  if (!v) return std::nullopt;
  const auto* typeValue = member(*v, "type");
  if (!typeValue || !typeValue->stringValue()) return std::nullopt;
  const std::string& type = *typeValue->stringValue();

  if (type == "object") return objectSchema(*v, name);
  JSONValue::Object r{{"type", type}};
  if (auto d = member(*v, "description")) r.emplace("description", *d);
  if (type == "array") {
    const auto* items = member(*v, "items");
    if (!items) return std::nullopt;
    // The suffix sets the element's title apart from its parent's: objects in "list_tags" are
    // titled "list_tags_item".
    auto converted = propertySchema(*items, name + "_item");
    if (!converted) return std::nullopt;
    r.emplace("items", std::move(*converted));
    return JSONValue(std::move(r));
  }
  if (type == "string") {
    // An enum is carried over for strings only; on a number it is dropped and the plain type
    // remains.
    if (auto e = member(*v, "enum"); e && e->arrayValue()) r.emplace("enum", *e);
    return JSONValue(std::move(r));
  }
  if (type == "integer" || type == "number" || type == "boolean") return JSONValue(std::move(r));
  return std::nullopt;
}

// A top-level array must hold objects, which is stricter than propertySchema, where an array of
// strings is accepted. A schema without a type is read as an object.
std::optional<JSONValue> AppleFoundationEngine::responseSchema(const JSONValue& schema, const std::string& name) {
  const auto* j = schema.objectValue();
  if (!j) return std::nullopt;
  if (auto t = member(*j, "type"); t && t->stringValue() && *t->stringValue() == "array") {
    const auto* items = member(*j, "items");
    if (!items || !items->objectValue()) return std::nullopt;
    auto itemType = member(*items->objectValue(), "type");
    if (!itemType || !itemType->stringValue() || *itemType->stringValue() != "object") return std::nullopt;
    auto converted = objectSchema(*items->objectValue(), name + "_item");
    if (!converted) return std::nullopt;
    JSONValue::Object out{{"type", "array"}, {"title", name}, {"items", std::move(*converted)}};
    if (auto d = member(*j, "description")) out.emplace("description", *d);
    return JSONValue(std::move(out));
  }
  return objectSchema(*j, name);
}

// A tool whose schema cannot be converted is left out and the rest are still offered. The result
// may therefore be shorter than the request's list, or empty.
std::vector<std::shared_ptr<AppleFoundationEngine::CatchingTool>> AppleFoundationEngine::makeTools(
    const std::vector<JSONValue>& tools, std::shared_ptr<CaughtCalls> caught) {
  std::vector<std::shared_ptr<CatchingTool>> out;
  for (const auto& described : toolSpecs(tools)) {
    // Stands in for absent or non-object parameters, so such a tool is offered with an object
    // schema that has no properties. Being static, it outlives the pointer taken to it.
    static const JSONValue::Object empty;
    const JSONValue::Object* source = &empty;
    if (described.parameters && described.parameters->objectValue()) source = described.parameters->objectValue();
    auto converted = objectSchema(*source, described.name);
    if (!converted) continue;
    auto schema = toFramework(*converted);
    if (!schema) continue;
    // The pointer is copied, not moved, because all tools of the request must record into the same
    // list.
    out.push_back(std::make_shared<CatchingTool>(described.name, described.description, std::move(*schema), caught));
  }
  return out;
}

// Nothing can mean that no schema was asked for or that it could not be converted; the result does
// not tell the two apart.
std::optional<FoundationModels::GenerationSchema> AppleFoundationEngine::generationSchema(
    const std::optional<ChatResponseFormat>& format) {
  if (!format || format->kind != ChatResponseFormat::Kind::jsonSchema) return std::nullopt;
  auto converted = responseSchema(format->schema, format->name);
  if (!converted) return std::nullopt;
  return toFramework(*converted);
}

}  // namespace EngineKit
