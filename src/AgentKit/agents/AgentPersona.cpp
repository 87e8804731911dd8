/*
 * Supplies what a session needs from an agent: a bounded prompt, a yes or no for a tool call, and
 * the words for a refused one. The persona only answers questions; running or refusing the call is
 * up to the session. Model matching is separate and keeps no state: it reduces the wanted name and
 * the candidates to the same plain form, compares them in two passes and returns positions in the
 * caller's list.
 */
#include <AgentKit/agents/AgentPersona.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

#include <AgentKit/agents/DefinitionText.hpp>

namespace AgentKit {

namespace T = DefinitionText;

AgentPersona::AgentPersona(std::string name_, std::string_view instructions_,
                           std::optional<std::vector<std::string>> tools_, std::string_view description_,
                           std::optional<std::string> model_, ToolRules approvals_,
                           std::optional<std::vector<std::string>> knowledge_, bool autoSpeak_, AgentOptions options_)
    : name(std::move(name_)),
      instructions(T::prefixCharacters(instructions_, maxInstructions)),
      tools(std::move(tools_)),
      description(T::prefixCharacters(description_, maxDescription)),
      model(std::move(model_)),
      approvals(std::move(approvals_)),
      knowledge(std::move(knowledge_)),
      autoSpeak(autoSpeak_),
      options(std::move(options_)) {}

bool AgentPersona::allowsTool(std::string_view tool) const {
  // Both gates must agree: the options can refuse a tool that the list names, and a missing list
  // adds no limit of its own.
  if (!options.permitsTool(tool)) return false;
  return !tools || toolListAllows(*tools, tool);
}

std::string AgentPersona::instructionsPrompt() const {
  return "You are working as the agent \"" + name + "\". Follow these instructions from the user:\n" + instructions;
}

std::string AgentPersona::refusal(std::string_view tool) const {
  return "The agent \"" + name + "\" may not use " + std::string(tool) +
         "; it was not run. Use one of your listed tools, or tell the user what you could not do.";
}

std::string AgentModelMatch::normalized(std::string_view text) {
  std::string out;
  // Case is kept, so match() lower-cases first. "Model-3.1 b" becomes "Model31b".
  for (char c : text)
    if (c != ' ' && c != '-' && c != '_' && c != '.') out += c;
  return out;
}

AgentModelMatch AgentModelMatch::match(std::string_view name, const std::vector<std::vector<std::string>>& candidates) {
  auto wanted = normalized(OrvaneCore::TextUnits::lowercased(name));
  // An empty text is a substring of any name and would match them all in the second pass.
  if (wanted.empty()) return none();
  std::vector<std::vector<std::string>> names;
  for (const auto& candidate : candidates) {
    std::vector<std::string> cleaned;
    for (const auto& n : candidate)
      if (auto c = normalized(OrvaneCore::TextUnits::lowercased(n)); !c.empty()) cleaned.push_back(std::move(c));
    // A candidate whose names all came out empty still gets its entry, so that positions here
    // equal those in `candidates`.
    names.push_back(std::move(cleaned));
  }
  auto pass = [&](auto&& test) {
    std::vector<std::size_t> found;
    for (std::size_t i = 0; i < names.size(); ++i)
      for (const auto& n : names[i])
        if (test(n)) {
          found.push_back(i);
          // One matching name is enough; going on could list the same index twice.
          break;
        }
    return found;
  };
  // With candidates "model-3" and "model-3.1", the name "Model 3" finds the first exactly and
  // gives one(0). "model" equals neither, so the substring pass gives several with 0 and 1.
  auto found = pass([&](const std::string& n) { return n == wanted; });
  if (found.empty()) found = pass([&](const std::string& n) { return n.find(wanted) != std::string::npos; });
  if (found.empty()) return none();
  if (found.size() == 1) return one(found[0]);
  return several(std::move(found));
}

}  // namespace AgentKit
