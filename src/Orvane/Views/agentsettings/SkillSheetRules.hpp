// What the create-skill and install-skill sheets share without Qt: the
// create sheet's template, the name a skill is saved under and when it may be
// saved, and saving a skill into the application's own skills folder with
// the notice and the revision that make the skills page read its lists again.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace Orvane {
class AppState;
}

namespace OrvaneViews::SkillSheetRules {

// The SKILL.md a new skill starts from: nine lines, no final line feed.
std::string skillTemplate();
// The typed name trimmed; when that is empty, the front matter's `name` of
// `content`, or empty without one.
std::string effectiveSkillName(std::string_view typedName, std::string_view content);
// A name to save under, content that is not blank, and no draft under way.
bool canSaveSkill(std::string_view typedName, std::string_view content, bool drafting);
// The front matter's `name` of a drafted text, "session-skill" without one.
std::string draftedSkillName(std::string_view content);

// Writes `content` as the SKILL.md of the folder the name sanitises to in the
// application's own skills folder (an existing SKILL.md replaced, other files
// kept), raises the skill revision and sets the agent notice. Throws the
// registry's or the file system's error; nothing changes then.
void saveOwnSkill(Orvane::AppState& state, std::string_view name, std::string_view content, std::string notice);
// "Saved skill “name”." and "Installed skill “name”."
std::string savedNotice(std::string_view name);
std::string installedNotice(std::string_view name);

// The text a sheet shows for a failed draft, fetch or save.
std::string sheetFailureText(const std::exception_ptr& failure);

}  // namespace OrvaneViews::SkillSheetRules
