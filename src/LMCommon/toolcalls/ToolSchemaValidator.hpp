// Checks tool-call arguments against the JSON schema a request declares for a
// tool, over a fixed subset of JSON Schema: valid, invalid with violations
// (where and what), or unknown when the schema uses something outside the
// subset. Callers treat unknown like valid. Also looks up a tool's schema.
#pragma once

#include <LMCommon/json/JSONValue.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/toolcalls/ToolCall.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace LMCommon {

// The request's tool declarations; absent when no tools were declared.
using ToolDeclarations = std::optional<std::vector<ToolDeclaration>>;

struct ToolSchemaValidator {
  struct Violation {
    std::string path;         // "arguments", then ".key", "[\"key\"]" or "[index]" per level
    std::string requirement;  // "is required", "must be an integer", ...

    // The path, one space and the requirement.
    std::string description() const { return path + " " + requirement; }
    friend bool operator==(const Violation&, const Violation&) = default;
  };

  struct Result {
    enum class Kind { invalid, valid, unknown };
    Kind kind = Kind::valid;
    std::vector<Violation> violations;  // not empty exactly when invalid

    static Result valid() { return {Kind::valid, {}}; }
    static Result unknown() { return {Kind::unknown, {}}; }
    static Result invalid(std::vector<Violation> violations) { return {Kind::invalid, std::move(violations)}; }
    bool isInvalid() const { return kind == Kind::invalid; }
    friend bool operator==(const Result&, const Result&) = default;
  };

  // Nesting deeper than this is not examined (unknown).
  static constexpr int maximumDepth = 64;

  // The arguments of a call of `toolName` against that tool's "parameters";
  // valid when no tools were declared, the tool is unknown or has no
  // parameters.
  static Result validate(const JSONObject& arguments, std::string_view toolName, const ToolDeclarations& tools);
  // The arguments as an object at path "arguments"; valid without a schema.
  static Result validate(const JSONObject& arguments, const std::optional<PlainValue>& schema);
  // One value against a schema (a map or a boolean) at the given root path.
  static Result validate(const JSONValue& value, const PlainValue& schema, std::string_view path);

  // The "parameters" value of the first tool whose "function" map (or, for a
  // tool without one, whose own top level) has the given "name"; absent when
  // no tool matches or the matching tool has no "parameters".
  static std::optional<PlainValue> parametersSchema(std::string_view toolName, const ToolDeclarations& tools);
  // The same look-up, giving the value only when it is a map.
  static std::optional<PlainValue> parametersSchemaMap(std::string_view toolName, const ToolDeclarations& tools);

  // The first `limit` descriptions joined by "; ", with "; and N more" when
  // there are more, cut to 512 Unicode scalars; "N schema violations" when
  // the limit is below 1; empty without violations.
  static std::string summary(const std::vector<Violation>& violations, int limit);
};

}  // namespace LMCommon

template <>
struct std::hash<LMCommon::ToolSchemaValidator::Violation> {
  std::size_t operator()(const LMCommon::ToolSchemaValidator::Violation& v) const {
    std::size_t seed = std::hash<std::string>{}(v.path);
    LMCommon::hashCombine(seed, std::hash<std::string>{}(v.requirement));
    return seed;
  }
};
