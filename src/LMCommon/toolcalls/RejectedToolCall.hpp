// A tool call that was plainly meant as one but cannot be used: why it was
// refused, the request's tool-call format, what is known of the call, and a
// bounded preview of its raw text. Also the error that carries one when a
// caller wants a rejection to end a turn.
#pragma once

#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/toolcalls/ToolCallFormat.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace LMCommon {

struct RejectedToolCall {
  enum class Reason {
    malformedSyntax,
    incompleteOutput,
    missingToolName,
    undeclaredTool,
    invalidArguments,
    resourceLimitExceeded,
  };
  static constexpr std::array<Reason, 6> allReasons = {Reason::malformedSyntax,  Reason::incompleteOutput,
                                                       Reason::missingToolName,  Reason::undeclaredTool,
                                                       Reason::invalidArguments, Reason::resourceLimitExceeded};

  static constexpr std::int64_t defaultMaximumPreviewByteCount = 32768;

  struct Preview {
    std::string text;
    std::int64_t byteCount = 0;  // of the whole raw text
    bool isTruncated = false;
  };

  Reason reason = Reason::malformedSyntax;
  ToolCallFormat format = ToolCallFormat::json;
  std::optional<std::string> toolName;
  std::optional<std::string> callID;
  std::string rawTextPreview;
  std::int64_t rawTextByteCount = 0;
  bool isPreviewTruncated = false;
  std::optional<std::string> detail;

  RejectedToolCall() = default;
  RejectedToolCall(Reason reason, ToolCallFormat format, std::optional<std::string> toolName,
                   std::optional<std::string> callID, std::string_view rawText,
                   std::optional<std::string> detail = std::nullopt,
                   std::int64_t maximumPreviewByteCount = defaultMaximumPreviewByteCount);

  // A text that fits stays whole; a longer one keeps whole characters from
  // its start (up to half the maximum) and from its end (the rest), joined
  // directly. A negative maximum keeps nothing of a non-empty text.
  static Preview preview(std::string_view text, std::int64_t maximumByteCount);

  // The fixed sentence the tool-call processor attaches to each reason.
  static std::string_view standardDetail(Reason reason);

  // Keys "reason", "format", "toolName", "callID", "rawTextPreview",
  // "rawTextByteCount", "isPreviewTruncated", "detail" in that order; the
  // three optional ones are left out when absent.
  PlainValue toJSON() const;
  // Throws DecodingError for a missing required key, a value of the wrong
  // kind or an unknown raw value.
  static RejectedToolCall decode(const PlainValue& json);

  friend bool operator==(const RejectedToolCall&, const RejectedToolCall&) = default;
  std::size_t hash() const;
};

std::string_view rawValue(RejectedToolCall::Reason reason);
std::optional<RejectedToolCall::Reason> rejectionReasonFromRawValue(std::string_view raw);

class RejectedToolCallError : public std::exception {
 public:
  explicit RejectedToolCallError(RejectedToolCall rejection);

  const RejectedToolCall& rejection() const { return rejection_; }
  // "The model produced a rejected tool call (<reason>): <detail>", or with
  // a period in place of the colon and detail when there is none.
  const std::string& errorDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const RejectedToolCallError& a, const RejectedToolCallError& b) {
    return a.rejection_ == b.rejection_;
  }
  std::size_t hash() const { return rejection_.hash(); }

 private:
  RejectedToolCall rejection_;
  std::string description_;
};

}  // namespace LMCommon

template <>
struct std::hash<LMCommon::RejectedToolCall> {
  std::size_t operator()(const LMCommon::RejectedToolCall& v) const { return v.hash(); }
};
