// Typed descriptions of a tool's parameters and the JSON-schema fragments
// they produce, for declaring a tool without writing its schema by hand.
#pragma once

#include <LMCommon/json/PlainValue.hpp>

#include <memory>
#include <string>
#include <vector>

namespace LMCommon {

struct ToolParameter;

class ToolParameterType {
 public:
  enum class Kind { array, object, string, boolean, integer, number, data };

  static ToolParameterType string() { return ToolParameterType(Kind::string); }
  static ToolParameterType boolean() { return ToolParameterType(Kind::boolean); }
  static ToolParameterType integer() { return ToolParameterType(Kind::integer); }
  static ToolParameterType number() { return ToolParameterType(Kind::number); }
  static ToolParameterType data() { return ToolParameterType(Kind::data); }
  static ToolParameterType array(ToolParameterType elementType);
  static ToolParameterType object(std::vector<ToolParameter> properties);

  Kind kind() const { return kind_; }
  // Valid only for the array and object cases.
  const ToolParameterType& elementType() const { return *element_; }
  const std::vector<ToolParameter>& properties() const { return *properties_; }

  PlainValue schema() const;

 private:
  explicit ToolParameterType(Kind kind) : kind_(kind) {}
  Kind kind_;
  // The recursive payloads live in shared immutable boxes.
  std::shared_ptr<const ToolParameterType> element_;
  std::shared_ptr<const std::vector<ToolParameter>> properties_;
};

struct ToolParameter {
  std::string name;
  ToolParameterType type;
  std::string description;
  bool isRequired = false;
  PlainValue extraProperties = PlainValue::object();

  static ToolParameter required(std::string name, ToolParameterType type, std::string description,
                                PlainValue extraProperties = PlainValue::object());
  static ToolParameter optional(std::string name, ToolParameterType type, std::string description,
                                PlainValue extraProperties = PlainValue::object());

  PlainValue schema() const;
};

// The "type": "object" map with "properties" and "required" built from a list
// of parameters; later parameters of the same name replace earlier fragments.
PlainValue objectSchema(const std::vector<ToolParameter>& parameters);

}  // namespace LMCommon
