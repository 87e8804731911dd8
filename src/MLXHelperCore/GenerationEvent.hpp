// What a running generation reports to the HTTP layer: prompt progress, text
// and reasoning pieces, whole tool calls, and the closing statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "MLXHelperCore/JSON.hpp"
#include "MLXHelperCore/UsageDTO.hpp"

namespace MLXHelperCore {

struct PromptProgress {
  std::int64_t total = 0;
  std::int64_t cache = 0;
  std::int64_t processed = 0;
  double timeMs = 0;

  void encode(JSONWriter& w) const;
  bool operator==(const PromptProgress&) const = default;
};

struct GeneratedToolCall {
  std::string id;
  std::string name;
  JSON::Object arguments;

  // An absent id is replaced by a fresh "call_" identifier; an empty one is kept.
  GeneratedToolCall(std::optional<std::string> id, std::string name, JSON::Object arguments);

  static std::string makeID();
  bool operator==(const GeneratedToolCall&) const = default;
};

enum class StopReason { stop, length, cancelled };

struct GenerationStats {
  std::int64_t promptTokens = 0;
  std::int64_t cachedPromptTokens = 0;
  std::int64_t completionTokens = 0;
  double promptTime = 0;
  double generateTime = 0;
  StopReason stopReason = StopReason::stop;
  std::optional<std::int64_t> draftTokens;
  std::optional<std::int64_t> acceptedDraftTokens;

  // Rates are 0 whenever they would not be a finite number (a zero or
  // vanishing time), so a reply never carries NaN or infinity.
  double promptTokensPerSecond() const;
  double tokensPerSecond() const;
  std::int64_t contextUsed() const;
  UsageDTO usage() const;
  TimingsDTO timings() const;

  bool operator==(const GenerationStats&) const = default;
};

struct GenerationEvent {
  enum class Kind { promptProgress, content, reasoning, toolCall, finished };
  struct Content {
    std::string text;
    bool operator==(const Content&) const = default;
  };
  struct Reasoning {
    std::string text;
    bool operator==(const Reasoning&) const = default;
  };
  // Alternatives in the order of Kind.
  std::variant<PromptProgress, Content, Reasoning, GeneratedToolCall, GenerationStats> payload;

  static GenerationEvent promptProgress(PromptProgress p) { return {std::move(p)}; }
  static GenerationEvent content(std::string t) { return {Content{std::move(t)}}; }
  static GenerationEvent reasoning(std::string t) { return {Reasoning{std::move(t)}}; }
  static GenerationEvent toolCall(GeneratedToolCall c) { return {std::move(c)}; }
  static GenerationEvent finished(GenerationStats s) { return {std::move(s)}; }

  Kind kind() const { return static_cast<Kind>(payload.index()); }
  bool operator==(const GenerationEvent&) const = default;
};

}  // namespace MLXHelperCore
