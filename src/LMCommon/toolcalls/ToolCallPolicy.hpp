// How a generation treats tool calls: how hard to recover calls written in
// another syntax, and whether arguments must satisfy the tool's schema. Also
// the record of one recovered call.
#pragma once

#include <LMCommon/toolcalls/ToolCallFormat.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace LMCommon {

// Handed to `TextToolCallRecoveryScanner::make` when a processor is built; the processor works
// without recovery when that gives no scanner.
enum class ToolCallRecoveryPolicy { disabled, conservative, permissive };
// Decoding searches this list, so an enumerator missing from it cannot be read from its raw value.
inline constexpr std::array<ToolCallRecoveryPolicy, 3> allToolCallRecoveryPolicies = {
    ToolCallRecoveryPolicy::disabled, ToolCallRecoveryPolicy::conservative, ToolCallRecoveryPolicy::permissive};

// Under `strict` a schema violation turns the call into an `invalidArguments` rejection; under
// `permissive` the processor skips that check.
enum class ToolCallValidationPolicy { strict, permissive };
inline constexpr std::array<ToolCallValidationPolicy, 2> allToolCallValidationPolicies = {
    ToolCallValidationPolicy::strict, ToolCallValidationPolicy::permissive};

std::string_view rawValue(ToolCallRecoveryPolicy policy);
std::string_view rawValue(ToolCallValidationPolicy policy);
// Gives nothing for an unknown or empty string.
std::optional<ToolCallRecoveryPolicy> toolCallRecoveryPolicyFromRawValue(std::string_view raw);
std::optional<ToolCallValidationPolicy> toolCallValidationPolicyFromRawValue(std::string_view raw);

struct ToolCallPolicy {
  // A policy left at its defaults recovers conservatively and does not reject calls over their
  // schema.
  ToolCallRecoveryPolicy recovery = ToolCallRecoveryPolicy::conservative;
  ToolCallValidationPolicy validation = ToolCallValidationPolicy::permissive;

  friend bool operator==(const ToolCallPolicy&, const ToolCallPolicy&) = default;
  std::size_t hash() const;
};

// The processor keeps an event only when the recovered call it belongs to was accepted.
struct ToolCallRecoveryEvent {
  enum class Dialect { toolCallFrame, gemma4, qwenFunction, mistral, declaredArgs };
  enum class Repair { alternateDialect, missingOuterClose };

  std::string toolName;
  // Absent and empty are different values, both for equality and in the hash input.
  std::optional<std::string> callID;
  ToolCallFormat selectedFormat = ToolCallFormat::json;
  Dialect dialect = Dialect::toolCallFrame;
  Repair repair = Repair::alternateDialect;
  bool wasIncompleteAtEOS = false;

  friend bool operator==(const ToolCallRecoveryEvent&, const ToolCallRecoveryEvent&) = default;
  // Covers each field that the defaulted equality compares; keep the two in step when a field is
  // added.
  std::size_t hash() const;
};

std::string_view rawValue(ToolCallRecoveryEvent::Dialect dialect);
std::string_view rawValue(ToolCallRecoveryEvent::Repair repair);
std::optional<ToolCallRecoveryEvent::Dialect> recoveryDialectFromRawValue(std::string_view raw);
std::optional<ToolCallRecoveryEvent::Repair> recoveryRepairFromRawValue(std::string_view raw);

}  // namespace LMCommon

// Lets the standard unordered containers use the struct as a key without naming a hasher.
template <>
struct std::hash<LMCommon::ToolCallPolicy> {
  std::size_t operator()(const LMCommon::ToolCallPolicy& v) const { return v.hash(); }
};

template <>
struct std::hash<LMCommon::ToolCallRecoveryEvent> {
  std::size_t operator()(const LMCommon::ToolCallRecoveryEvent& v) const { return v.hash(); }
};
