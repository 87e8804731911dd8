/*
 * Holds the decisions both skill sheets depend on: which name a skill gets, when it may be saved,
 * how it is stored and announced, and how a failure is worded. The naming and checking functions
 * work on plain text alone, while saveOwnSkill also changes the application state.
 */
#include <Orvane/Views/agentsettings/SkillSheetRules.hpp>

#include <system_error>

#include <AgentKit/skills/SkillRegistry.hpp>
#include <EngineKit/EngineClientError.hpp>
#include <OrvaneCore/text/TextUnits.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/state/UserFacingErrors.hpp>
#include <Orvane/chat/SkillConfiguration.hpp>

namespace OrvaneViews::SkillSheetRules {

using AgentKit::SkillRegistry;
namespace TU = OrvaneCore::TextUnits;

std::string skillTemplate() {
  return "---\n"
         "name: my-skill\n"
         "description: Describe when the agent should use this skill\n"
         "---\n"
         "\n"
         "# Instructions\n"
         "\n"
         "1. Step one\n"
         "2. Step two";
}

std::string effectiveSkillName(std::string_view typedName, std::string_view content) {
  auto name = TU::trimmedText(typedName);
  if (!name.empty()) return name;
  // The empty fallback lets canSaveSkill notice that no name exists. A typed "  notes " never gets
  // here, since it trims to "notes".
  return SkillRegistry::parseSkillFile(content, "").name;
}

bool canSaveSkill(std::string_view typedName, std::string_view content, bool drafting) {
  // The content is tested on its own because a typed name would otherwise let a blank skill
  // through.
  return !drafting && !effectiveSkillName(typedName, content).empty() && !TU::trimmed(content).empty();
}

std::string draftedSkillName(std::string_view content) {
  // Unlike effectiveSkillName, this has a fallback, so a draft without a name still fills the name
  // field.
  return SkillRegistry::parseSkillFile(content, "session-skill").name;
}

void saveOwnSkill(Orvane::AppState& state, std::string_view name, std::string_view content, std::string notice) {
  // Only the application's own folder is written, whatever project is open.
  SkillRegistry(Orvane::skillConfiguration(state)).save(name, content);
  // Reached only when the save did not throw, so a failed save leaves both the revision and the
  // notice alone. A revision of 4 becomes 5, a new value for whoever compares it.
  state.agents.skillRevision.set(state.agents.skillRevision() + 1);
  state.agents.agentNotice.set(std::move(notice));
}

std::string savedNotice(std::string_view name) { return "Saved skill \u201C" + std::string(name) + "\u201D."; }

std::string installedNotice(std::string_view name) { return "Installed skill \u201C" + std::string(name) + "\u201D."; }

// The failure must not be null, as rethrowing a null pointer is undefined; the sheets call this
// only with a caught exception. The handlers run from specific to general: std::system_error
// derives from std::exception and would be swallowed if that handler came first.
std::string sheetFailureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const EngineKit::EngineClientError&) {
    // The engine's failures read as the chat shows them.
    return Orvane::userFacingError(failure).message();
  } catch (const std::system_error& error) {
    // A folder or file that could not be made or written: the system's words.
    return error.code().message();
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return Orvane::userFacingError(failure).message();
  }
}

}  // namespace OrvaneViews::SkillSheetRules
