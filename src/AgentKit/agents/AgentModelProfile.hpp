// How the coding agent talks to a model: native or text tool calls, the short
// prompt, a grammar for text calls; chosen from what the library knows of the
// model and the user's three-way choices. Also the rule that marks a model as
// too small for coding work.
#pragma once

#include <AgentKit/session/ToolCallStyle.hpp>

#include <OrvaneCore/models/ModelCapabilities.hpp>
#include <OrvaneCore/coding/RawValueEnum.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace AgentKit {

struct AgentModelProfile {
  enum class Choice { automatic, on, off };

  static constexpr std::int64_t compactBelowWeightBytes = 3'000'000'000;
  static constexpr std::int64_t compactBelowContext = 16'384;
  static constexpr std::int64_t smallBelowWeightBytes = 2'100'000'000;
  static constexpr double smallBelowBillions = 3.5;
  static constexpr std::string_view smallNote = "Small for coding";
  static constexpr std::string_view smallWarning =
      "This model is very small. In Orvane\u2019s own coding tests, models of this size finished almost none of the "
      "tasks: they stop early, repeat a call or write placeholder text. It is fine for chat; for work in a project, "
      "pick a model of about 4B parameters or more.";

  ToolCallStyle toolCallStyle = ToolCallStyle::native;
  bool compact = false;
  bool grammar = false;

  static AgentModelProfile choose(std::optional<bool> toolCalling, std::optional<std::int64_t> weightBytes,
                                  std::int64_t contextLength, Choice textToolCalls, Choice shortPrompt,
                                  bool engineTakesGrammar, bool grammarWanted);
  static std::optional<std::string_view> smallModelNote(std::optional<std::int64_t> weightBytes,
                                                        std::optional<double> parameterBillions, bool forCoding);
  static std::optional<std::string_view> smallModelNote(std::optional<std::int64_t> weightBytes,
                                                        std::optional<double> parameterBillions,
                                                        const OrvaneCore::ModelCapabilities& capabilities,
                                                        bool includeChatModels);

  bool operator==(const AgentModelProfile&) const = default;
};

}  // namespace AgentKit

template <>
struct OrvaneCore::RawValues<AgentKit::AgentModelProfile::Choice> {
  using K = AgentKit::AgentModelProfile::Choice;
  static constexpr std::string_view typeName = "Choice";
  static constexpr std::array<std::pair<K, std::string_view>, 3> table{{
      {K::automatic, "automatic"},
      {K::on, "on"},
      {K::off, "off"},
  }};
};
