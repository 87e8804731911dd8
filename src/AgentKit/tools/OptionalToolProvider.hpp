// Five small tools a user switches on per agent: a calculator, a question to
// the user, a chart, a checklist (carried out by the session itself) and
// speaking aloud. Each belongs to one agent ability and is offered only while
// that ability is enabled. The provider keeps no state: the application gives
// it the functions that read the abilities, ask the user and speak.
#pragma once

#include <AgentKit/agents/AgentOptions.hpp>
#include <AgentKit/tools/ExternalToolProvider.hpp>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace AgentKit {

struct AgentPersona;

class OptionalToolProvider final : public ExternalToolProvider {
 public:
  static constexpr std::size_t maxQuestion = 1000;
  static constexpr std::size_t maxChoices = 8;
  static constexpr std::size_t maxChoice = 200;
  static constexpr std::size_t maxSpeech = 4000;

  using Abilities = std::function<conc::Task<std::set<AgentAbility>>()>;
  // Question, choices, whether the user may type an own answer; nothing when
  // the user dismissed the question.
  using Ask = std::function<conc::Task<std::optional<std::string>>(std::string, std::vector<std::string>, bool)>;
  using Speak = std::function<conc::Task<bool>(std::string)>;

  OptionalToolProvider(Abilities abilities, Ask ask, Speak speak)
      : abilities_(std::move(abilities)), ask_(std::move(ask)), speak_(std::move(speak)) {}

  // Wire name to ability, in the order the tools are offered.
  static const std::vector<std::pair<std::string, AgentAbility>>& toolAbilities();
  static const std::vector<std::pair<AgentAbility, EngineKit::JSONValue>>& schemas();
  // The optional abilities (calculator, ask, chart, checklist, speak) that a
  // persona lists; empty without a persona or an ability list.
  static std::set<AgentAbility> abilities(const AgentPersona* persona);

  conc::Task<std::vector<EngineKit::JSONValue>> toolSchemas() override;
  conc::Task<std::optional<ExternalToolDescriptor>> descriptor(std::string name) override;
  conc::Task<std::string> call(std::string name, std::string arguments) override;

 private:
  conc::Task<std::string> askUser(EngineKit::JSONValue::Object arguments);
  conc::Task<std::string> speakText(EngineKit::JSONValue::Object arguments);

  Abilities abilities_;
  Ask ask_;
  Speak speak_;
};

}  // namespace AgentKit
