// How much of a model's context window an agent persona takes before the
// user types anything: its system prompt, the tool definitions it is offered,
// the skill catalogue and recalled memory. It only measures.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <conc/Task.hpp>

namespace EngineKit {
class JSONValue;
}

namespace AgentKit {

struct AgentPersona;
class ProjectRoot;

struct PromptBudget {
  enum class Level { low, medium, high };

  // The texts exactly as the agent would receive them.
  struct Parts {
    std::string system;
    std::string tools;  // one JSON object a line
    std::string skills;
    std::int64_t memoryTokens = 0;

    // Without a root, one made from the temporary folder is used; without a
    // persona every well-formed extra tool is kept. Never fails.
    static Parts make(const std::optional<AgentPersona>& persona, const std::optional<ProjectRoot>& root,
                      std::string_view skills, const std::vector<EngineKit::JSONValue>& externalTools,
                      std::int64_t memoryTokens, bool shell, bool compact);
    bool operator==(const Parts&) const = default;
  };

  using Count = std::function<std::int64_t(const std::string&)>;
  using AsyncCount = std::function<conc::Task<std::int64_t>(std::string)>;

  std::int64_t systemTokens = 0;
  std::int64_t toolTokens = 0;
  std::int64_t skillsTokens = 0;
  std::int64_t memoryTokens = 0;

  // Empty texts count 0 without calling `count`.
  static PromptBudget make(const Parts& parts, const Count& count);
  // A count that throws is replaced by the estimate. Never fails itself.
  static conc::Task<PromptBudget> measure(Parts parts, AsyncCount count);
  // ceil(user-perceived characters / 4).
  static std::int64_t estimate(const std::string& text);

  std::int64_t total() const { return systemTokens + toolTokens + skillsTokens + memoryTokens; }
  Level level(std::int64_t contextLength) const;
  // "instructions 980 · tools 3.4k", skills and memory only when above 0.
  std::string summary() const;

  static std::string_view rawValue(Level level);
  static std::optional<Level> levelFromRawValue(std::string_view text);
  static std::string_view label(Level level);

  bool operator==(const PromptBudget&) const = default;
};

}  // namespace AgentKit
