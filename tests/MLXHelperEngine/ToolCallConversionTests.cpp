// The runtime's tool calls as the Engine API's calls.
#include <MLXHelperEngine/ToolCallConversion.hpp>

#include <gtest/gtest.h>

using namespace MLXHelperEngine;
using LMCommon::JSONValue;
using MLXHelperCore::JSON;

namespace {

// The length is 5 characters of prefix plus 24 lowercase hex digits. The search starts at index 5
// because the prefix itself contains characters that are not hex digits, such as "l" and "_".
bool isCallID(const std::string& id) {
  return id.size() == 29 && id.starts_with("call_") && id.find_first_not_of("0123456789abcdef", 5) == std::string::npos;
}

}  // namespace

TEST(ConvertToolCall, NestedArgumentsKeepTheirStructureAndNumberKinds) {
  LMCommon::ToolCall call;
  call.function.name = "get_weather";
  call.function.arguments = {
      {"city", JSONValue("Zürich")},
      {"days", JSONValue(std::int64_t{3})},
      {"threshold", JSONValue(2.0)},
      {"options", JSONValue(JSONValue::Object{
                      {"units", JSONValue("metric")}, {"hourly", JSONValue(false)}, {"none", JSONValue()}})},
      {"hours", JSONValue(JSONValue::Array{JSONValue(std::int64_t{6}), JSONValue(12.5),
                                           JSONValue(JSONValue::Array{JSONValue("x")})})},
  };
  // With an id set, the conversion has to hand on exactly this one and not make its own.
  call.id = "model-id-1";
  const auto converted = convertToolCall(call);
  EXPECT_EQ(converted.id, "model-id-1");
  EXPECT_EQ(converted.name, "get_weather");
  const JSON::Object expected = {
      {"city", JSON("Zürich")},
      {"days", JSON(std::int64_t{3})},
      {"threshold", JSON(2.0)},
      {"options", JSON(JSON::Object{{"units", JSON("metric")}, {"hourly", JSON(false)}, {"none", JSON()}})},
      {"hours", JSON(JSON::Array{JSON(std::int64_t{6}), JSON(12.5), JSON(JSON::Array{JSON("x")})})},
  };
  EXPECT_EQ(converted.arguments, expected);
  // get returns a pointer that is null when the value holds another kind. So 3 must have stayed an
  // integer, and 2.0 a double although it has no fractional part.
  EXPECT_NE(converted.arguments.at("days").get<std::int64_t>(), nullptr);
  EXPECT_NE(converted.arguments.at("threshold").get<double>(), nullptr);
}

TEST(ConvertToolCall, IdsAreTheModelsOwnOrFreshOnes) {
  LMCommon::ToolCall call;
  call.function.name = "f";
  // The same call without an id is converted twice, so two different ids show that they are made
  // per conversion and not derived from the call.
  const auto first = convertToolCall(call);
  const auto second = convertToolCall(call);
  EXPECT_TRUE(isCallID(first.id)) << first.id;
  EXPECT_TRUE(isCallID(second.id)) << second.id;
  EXPECT_NE(first.id, second.id);
  // An empty id still counts as one the model gave: it is passed on as it is, and only an unset id
  // is replaced by a fresh one.
  call.id = "";
  EXPECT_EQ(convertToolCall(call).id, "");
}
