/*
 * Lists the enabled skills, one per line, or returns the text of a single skill by name. run goes
 * through ToolContext::lookUp, which calls lookup on the shared pool with its own copy of the
 * skills.
 */
#include <AgentKit/handlers/ToolContext.hpp>
#include <AgentKit/handlers/ToolGroups.hpp>

namespace AgentKit {

std::span<const AgentTool::Entry> SkillTool::entries() const {
  static constexpr ToolTraits lookup{.lookup = true, .inPlanMode = true};
  static constexpr Entry table[] = {{AgentToolName::listSkills, lookup}, {AgentToolName::readSkill, lookup}};
  return table;
}

conc::Task<std::string> SkillTool::lookup(ToolInvocation invocation, LookupTools tools) const {
  if (invocation.get<ToolInvocation::ListSkills>()) {
    std::string text;
    for (const AgentSkill& skill : tools.skills.skills()) {
      if (!text.empty()) text += "\n";
      // Gives lines of the form "- name (source): description".
      text += "- " + skill.name + " (" + std::string(OrvaneCore::rawValue(skill.source)) + "): " + skill.description;
    }
    co_return text.empty() ? std::string("No enabled skills found.") : text;
  }
  if (auto* p = invocation.get<ToolInvocation::ReadSkill>()) {
    // The set of unavailable tools is filled by ToolContext::lookUp for this call only. An empty
    // result becomes the ToolCallError below.
    if (auto text = tools.skills.readSkill(p->name, tools.unavailableSkillTools)) co_return *text;
    throw ToolCallError("Skill '" + p->name + "' not found or not enabled.");
  }
  co_return co_await AgentTool::lookup(std::move(invocation), std::move(tools));
}

conc::Task<std::string> SkillTool::run(ToolContext& context) const { return context.lookUp(*this); }

}  // namespace AgentKit
