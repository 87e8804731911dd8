/*
 * Builds the record of a refused tool call, converts it to and from JSON, hashes it and wraps it
 * in an exception. The constructor takes all three preview fields from one preview call, so they
 * agree with each other. Reason and format are written as raw strings, which decode maps back to
 * enumerators, throwing at the first field that does not fit.
 */
#include <LMCommon/json/DecodingError.hpp>
#include <LMCommon/text/GraphemeClusters.hpp>
#include <LMCommon/json/JSONValue.hpp>
#include <LMCommon/toolcalls/RejectedToolCall.hpp>

#include <functional>

namespace LMCommon {

// The parameters hide the members of the same name, so inside the body toolName, callID and detail
// mean the moved-from parameters. Code added there must reach the members through this.
RejectedToolCall::RejectedToolCall(Reason reason, ToolCallFormat format, std::optional<std::string> toolName,
                                   std::optional<std::string> callID, std::string_view rawText,
                                   std::optional<std::string> detail, std::int64_t maximumPreviewByteCount)
    : reason(reason),
      format(format),
      toolName(std::move(toolName)),
      callID(std::move(callID)),
      detail(std::move(detail)) {
  auto shown = preview(rawText, maximumPreviewByteCount);
  rawTextPreview = std::move(shown.text);
  rawTextByteCount = shown.byteCount;
  isPreviewTruncated = shown.isTruncated;
}

RejectedToolCall::Preview RejectedToolCall::preview(std::string_view text, std::int64_t maximumByteCount) {
  auto size = static_cast<std::int64_t>(text.size());
  // Under a negative maximum an empty text still counts as whole, since nothing was cut from it.
  if (maximumByteCount < 0) return size > 0 ? Preview{"", size, true} : Preview{std::string(text), size, false};
  if (maximumByteCount >= size) return {std::string(text), size, false};
  if (maximumByteCount == 0) return {"", size, true};

  // An odd byte goes to the tail: with a maximum of 5, "abcdefghij" has limits 2 and 3 and becomes
  // "abhij". The two limits add up to less than the text's size, so head and tail cannot overlap.
  auto headLimit = static_cast<std::size_t>(maximumByteCount / 2);
  auto tailLimit = static_cast<std::size_t>(maximumByteCount) - headLimit;
  auto boundaries = graphemeClusterBoundaries(text);
  // Stays 0 when the first character is longer than the limit: a four-byte character under a head
  // limit of 3 is dropped whole instead of being split. Both loops stop at the first boundary
  // beyond their limit, so they rely on the boundaries being in ascending order.
  std::size_t headEnd = 0;
  for (auto boundary : boundaries) {
    if (boundary > headLimit) break;
    headEnd = boundary;
  }
  std::size_t tailStart = text.size();
  for (auto it = boundaries.rbegin(); it != boundaries.rend(); ++it) {
    if (text.size() - *it > tailLimit) break;
    tailStart = *it;
  }
  std::string shown(text.substr(0, headEnd));
  shown.append(text.substr(tailStart));
  return {std::move(shown), size, true};
}

std::string_view RejectedToolCall::standardDetail(Reason reason) {
  switch (reason) {
    case Reason::malformedSyntax: return "The tool-call payload could not be parsed.";
    case Reason::incompleteOutput: return "Generation ended before the tool-call payload was complete.";
    case Reason::missingToolName: return "The tool-call payload did not contain a function name.";
    case Reason::undeclaredTool: return "The function was not present in the supplied tool definitions.";
    case Reason::invalidArguments: return "The function arguments were not a JSON object.";
    case Reason::resourceLimitExceeded: return "The tool-call payload exceeded the parser's safety limit.";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new reason is not handled.
  return "";
}

// toJSON writes these strings and decode looks them up, so changing one makes records written
// earlier unreadable.
std::string_view rawValue(RejectedToolCall::Reason reason) {
  using R = RejectedToolCall::Reason;
  switch (reason) {
    case R::malformedSyntax: return "malformed_syntax";
    case R::incompleteOutput: return "incomplete_output";
    case R::missingToolName: return "missing_tool_name";
    case R::undeclaredTool: return "undeclared_tool";
    case R::invalidArguments: return "invalid_arguments";
    case R::resourceLimitExceeded: return "resource_limit_exceeded";
  }
  return "";
}

std::optional<RejectedToolCall::Reason> rejectionReasonFromRawValue(std::string_view raw) {
  // The match is exact, including case. A new reason must also be added to allReasons, or decode
  // would refuse what toJSON writes for it.
  for (auto reason : RejectedToolCall::allReasons)
    if (rawValue(reason) == raw) return reason;
  return std::nullopt;
}

PlainValue RejectedToolCall::toJSON() const {
  PlainValue json = PlainValue::object();
  json["reason"] = std::string(rawValue(reason));
  json["format"] = std::string(rawValue(format));
  if (toolName) json["toolName"] = *toolName;
  if (callID) json["callID"] = *callID;
  json["rawTextPreview"] = rawTextPreview;
  json["rawTextByteCount"] = rawTextByteCount;
  json["isPreviewTruncated"] = isPreviewTruncated;
  if (detail) json["detail"] = *detail;
  return json;
}

namespace {

// Separates a missing key from a null value by the error it throws. The result refers into json
// and is valid only as long as json is.
const PlainValue& required(const PlainValue& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end()) throw DecodingError::keyNotFound({}, key);
  if (it->is_null()) throw DecodingError(DecodingError::Kind::valueNotFound, {key}, "Expected a value but found null");
  return *it;
}

std::string requiredString(const PlainValue& json, const char* key) {
  const auto& value = required(json, key);
  if (!value.is_string()) throw DecodingError::typeMismatch({key}, "String");
  return value.get<std::string>();
}

// A missing key and a null both read as nothing, which matches toJSON leaving absent fields out. A
// value of another kind still throws.
std::optional<std::string> optionalString(const PlainValue& json, const char* key) {
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw DecodingError::typeMismatch({key}, "String");
  return it->get<std::string>();
}

}  // namespace

RejectedToolCall RejectedToolCall::decode(const PlainValue& json) {
  if (!json.is_object()) throw DecodingError::typeMismatch({}, "a keyed container");
  RejectedToolCall result;
  auto reasonText = requiredString(json, "reason");
  auto reason = rejectionReasonFromRawValue(reasonText);
  // An unknown string is reported as corrupted data, unlike a value that is not a string at all,
  // which requiredString has already refused as a type mismatch.
  if (!reason)
    throw DecodingError::dataCorrupted({"reason"}, "Cannot initialize Reason from invalid String value " + reasonText);
  result.reason = *reason;
  auto formatText = requiredString(json, "format");
  auto format = toolCallFormatFromRawValue(formatText);
  if (!format)
    throw DecodingError::dataCorrupted({"format"},
                                       "Cannot initialize ToolCallFormat from invalid String value " + formatText);
  result.format = *format;
  result.toolName = optionalString(json, "toolName");
  result.callID = optionalString(json, "callID");
  result.rawTextPreview = requiredString(json, "rawTextPreview");
  const auto& count = required(json, "rawTextByteCount");
  // The unsigned check comes before the signed read, because 9223372036854775808 does not fit in
  // std::int64_t and would come out negative. A fractional form such as 3.0 is refused too, while
  // negative integers pass.
  if (!count.is_number_integer() || (count.is_number_unsigned() && count.get<std::uint64_t>() > INT64_MAX))
    throw DecodingError::typeMismatch({"rawTextByteCount"}, "Int64");
  result.rawTextByteCount = count.get<std::int64_t>();
  const auto& truncated = required(json, "isPreviewTruncated");
  if (!truncated.is_boolean()) throw DecodingError::typeMismatch({"isPreviewTruncated"}, "Bool");
  result.isPreviewTruncated = truncated.get<bool>();
  result.detail = optionalString(json, "detail");
  return result;
}

// Mixes in the same eight fields that the defaulted equality compares, so equal records hash
// alike. A field left out of equality must not be added here, or that would break.
std::size_t RejectedToolCall::hash() const {
  std::size_t seed = std::hash<std::string_view>{}(rawValue(reason));
  auto optionalHash = [](const std::optional<std::string>& text) {
    // An absent text contributes a fixed number, so every record mixes the same count of values in
    // the same order.
    return text ? std::hash<std::string>{}(*text) : std::size_t{0x51ed27};
  };
  hashCombine(seed, std::hash<std::string_view>{}(rawValue(format)));
  hashCombine(seed, optionalHash(toolName));
  hashCombine(seed, optionalHash(callID));
  hashCombine(seed, std::hash<std::string>{}(rawTextPreview));
  hashCombine(seed, std::hash<std::int64_t>{}(rawTextByteCount));
  hashCombine(seed, std::hash<bool>{}(isPreviewTruncated));
  hashCombine(seed, optionalHash(detail));
  return seed;
}

// The sentence is built once and stored, because what() is noexcept and returns a pointer into it.
// The body reads rejection_, as the parameter has been moved from. Without a detail, a malformed
// syntax rejection reads "The model produced a rejected tool call (malformed_syntax)."
RejectedToolCallError::RejectedToolCallError(RejectedToolCall rejection) : rejection_(std::move(rejection)) {
  description_ = "The model produced a rejected tool call (" + std::string(rawValue(rejection_.reason)) + ")";
  description_ += rejection_.detail ? ": " + *rejection_.detail : std::string(".");
}

}  // namespace LMCommon
