/*
 * Turns the policy and recovery enums into fixed strings and back, and hashes the structs that
 * hold them. Decoding walks a list of an enum's values and compares the raw string of each, so the
 * switches in `rawValue` are the one place where the spellings are kept.
 */
#include <LMCommon/json/JSONValue.hpp>
#include <LMCommon/toolcalls/ToolCallPolicy.hpp>

#include <functional>

namespace LMCommon {

namespace {
// Works for an enum that has a `rawValue` overload. The comparison is exact, so case matters.
template <typename Enum, std::size_t N>
std::optional<Enum> fromRaw(const std::array<Enum, N>& all, std::string_view raw) {
  for (auto value : all)
    if (rawValue(value) == raw) return value;
  return std::nullopt;
}
}  // namespace

std::string_view rawValue(ToolCallRecoveryPolicy policy) {
  switch (policy) {
    case ToolCallRecoveryPolicy::disabled: return "disabled";
    case ToolCallRecoveryPolicy::conservative: return "conservative";
    case ToolCallRecoveryPolicy::permissive: return "permissive";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "";
}

std::string_view rawValue(ToolCallValidationPolicy policy) {
  switch (policy) {
    case ToolCallValidationPolicy::strict: return "strict";
    case ToolCallValidationPolicy::permissive: return "permissive";
  }
  return "";
}

std::optional<ToolCallRecoveryPolicy> toolCallRecoveryPolicyFromRawValue(std::string_view raw) {
  return fromRaw(allToolCallRecoveryPolicies, raw);
}

std::optional<ToolCallValidationPolicy> toolCallValidationPolicyFromRawValue(std::string_view raw) {
  return fromRaw(allToolCallValidationPolicies, raw);
}

// Hashes the same two fields that equality compares, so equal policies hash alike.
std::size_t ToolCallPolicy::hash() const {
  std::size_t seed = std::hash<std::string_view>{}(rawValue(recovery));
  hashCombine(seed, std::hash<std::string_view>{}(rawValue(validation)));
  return seed;
}

std::size_t ToolCallRecoveryEvent::hash() const {
  std::size_t seed = std::hash<std::string>{}(toolName);
  // A missing ID mixes in a fixed number, so an event without an ID still takes the same steps as
  // one with it.
  hashCombine(seed, callID ? std::hash<std::string>{}(*callID) : std::size_t{0x9e37});
  hashCombine(seed, std::hash<std::string_view>{}(LMCommon::rawValue(selectedFormat)));
  hashCombine(seed, std::hash<std::string_view>{}(LMCommon::rawValue(dialect)));
  hashCombine(seed, std::hash<std::string_view>{}(LMCommon::rawValue(repair)));
  hashCombine(seed, std::hash<bool>{}(wasIncompleteAtEOS));
  return seed;
}

std::string_view rawValue(ToolCallRecoveryEvent::Dialect dialect) {
  using D = ToolCallRecoveryEvent::Dialect;
  switch (dialect) {
    case D::toolCallFrame: return "tool_call_frame";
    case D::gemma4: return "gemma4";
    case D::qwenFunction: return "qwen_function";
    case D::mistral: return "mistral";
    case D::declaredArgs: return "declared_args";
  }
  return "";
}

std::string_view rawValue(ToolCallRecoveryEvent::Repair repair) {
  using R = ToolCallRecoveryEvent::Repair;
  switch (repair) {
    case R::alternateDialect: return "alternate_dialect";
    case R::missingOuterClose: return "missing_outer_close";
  }
  return "";
}

std::optional<ToolCallRecoveryEvent::Dialect> recoveryDialectFromRawValue(std::string_view raw) {
  using D = ToolCallRecoveryEvent::Dialect;
  // A new dialect has to be added here as well as to the switch in `rawValue`; otherwise it could
  // be written but not read back.
  static constexpr std::array<D, 5> all = {D::toolCallFrame, D::gemma4, D::qwenFunction, D::mistral, D::declaredArgs};
  return fromRaw(all, raw);
}

std::optional<ToolCallRecoveryEvent::Repair> recoveryRepairFromRawValue(std::string_view raw) {
  using R = ToolCallRecoveryEvent::Repair;
  // As with the dialects, a repair left out of this list cannot be read back.
  static constexpr std::array<R, 2> all = {R::alternateDialect, R::missingOuterClose};
  return fromRaw(all, raw);
}

}  // namespace LMCommon
