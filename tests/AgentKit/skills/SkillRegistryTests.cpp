// The skill registry on real folders: which of several same-named skills
// wins, the listing's budget, the missing-ability note, saving and deleting
// only inside the application's own folder, and files that must be skipped
// (a FIFO named SKILL.md, an oversized file).
#include <AgentKit/agents/ShippedResources.hpp>
#include <AgentKit/skills/SkillRegistry.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/TempDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using AgentKit::AgentSkill;
using AgentKit::SkillRegistry;
using AgentKit::SkillRegistryError;
using SkillSource = AgentKit::AgentSkill::Source;

// Folder layout for one test, inside a temporary directory. dir has to stay the first member,
// because members are initialised in declaration order and the other three paths are built from
// dir.path(). The paths are only computed here; the tests create the folders they need.
struct RegistrySkillFolders {
  TestSupport::TempDirectory dir;
  fs::path own = dir.path() / "data" / "skills";
  fs::path project = dir.path() / "project";
  fs::path home = dir.path() / "home";

  // Builds a fresh registry on each call, so a test can vary enabled sources and disabled names
  // over the same files. claudeGlobal is not in the default set, so the ~/.claude skills appear
  // only where a test enables that source or asks for allSkills(). The last field, a bundled
  // skills folder, stays empty here and is filled in ShippedSkillsBesideTheProgram.
  SkillRegistry registry(std::set<SkillSource> enabled = {SkillSource::orvaneGlobal, SkillSource::projectAgents,
                                                          SkillSource::bundled},
                         std::set<std::string> disabled = {}) const {
    return SkillRegistry({own, project, home, std::move(enabled), std::move(disabled), std::nullopt});
  }
};

void writeRegistrySkill(const fs::path& folder, const std::string& text) {
  fs::create_directories(folder);
  std::ofstream(folder / "SKILL.md", std::ios::binary) << text;
}

std::string registrySkillText(const std::string& name, const std::string& description, const std::string& tools = "") {
  return "---\nname: " + name + "\ndescription: " + description + "\n" +
         (tools.empty() ? "" : "allowed-tools: " + tools + "\n") + "---\nSteps for " + name + ".\n";
}

std::vector<std::string> registrySkillIDs(const std::vector<AgentSkill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.id());
  return out;
}

int registryErrorCode(const std::function<void()>& action) {
  try {
    action();
  } catch (const SkillRegistryError& e) {
    return e.code();
  }
  return 0;
}

TEST(SkillRegistryTest, PrecedenceAndEnabledSources) {
  RegistrySkillFolders f;
  writeRegistrySkill(f.project / ".agents" / "skills" / "review", registrySkillText("review", "Project way"));
  writeRegistrySkill(f.own / "review", registrySkillText("review", "Own way"));
  writeRegistrySkill(f.own / "Deploy", registrySkillText("Deploy", "Own deploy"));
  writeRegistrySkill(f.home / ".claude" / "skills" / "deploy", registrySkillText("deploy", "Claude deploy"));
  writeRegistrySkill(f.home / ".claude" / "skills" / "review", registrySkillText("review", "Claude review"));

  EXPECT_EQ(registrySkillIDs(f.registry().skills()),
            (std::vector<std::string>{"Orvane::Deploy", "Project (.agents)::review"}));
  // allSkills() adds skills from a source that is not enabled, here Claude's, but the own review
  // shadowed by the project's stays out: five files give four entries. Deploy and deploy count as
  // two different names.
  EXPECT_EQ(registrySkillIDs(f.registry().allSkills()),
            (std::vector<std::string>{"Orvane::Deploy", "Claude (~/.claude)::deploy", "Project (.agents)::review",
                                      "Claude (~/.claude)::review"}));
  // With the project source off, nothing shadows the own review and it returns.
  EXPECT_EQ(registrySkillIDs(f.registry({SkillSource::orvaneGlobal}).skills()),
            (std::vector<std::string>{"Orvane::Deploy", "Orvane::review"}));
  // Disabling a name hides it in both enabled sources: the own and the Claude review go.
  EXPECT_EQ(registrySkillIDs(f.registry({SkillSource::orvaneGlobal, SkillSource::claudeGlobal}, {"review"}).skills()),
            (std::vector<std::string>{"Orvane::Deploy", "Claude (~/.claude)::deploy"}));
  EXPECT_TRUE(f.registry({}).skills().empty());

  // Names differ by case: a read in any capitals finds the first in order.
  EXPECT_TRUE(f.registry().readSkill("REVIEW").value_or("").starts_with("# Skill: review\nSource: Project (.agents)"));
  EXPECT_EQ(f.registry().readSkill("missing"), std::nullopt);
}

TEST(SkillRegistryTest, ListingBudgetAndMissingAbilities) {
  RegistrySkillFolders f;
  const std::string description(100, 'd');
  for (int i = 0; i < 80; ++i) {
    char name[16];
    // Two digits with a leading zero make name order equal to number order. The descriptions alone
    // come to 80 * 100 = 8,000 characters, enough to overrun the budget.
    std::snprintf(name, sizeof name, "skill-%02d", i);
    writeRegistrySkill(f.own / name, registrySkillText(name, description));
  }
  // Its single tool is unavailable below, so the listing drops it. The next skill also names
  // read_file, and one available tool is enough to keep it.
  writeRegistrySkill(f.own / "shell-only", registrySkillText("shell-only", "Runs things", "run_command"));
  writeRegistrySkill(f.own / "either", registrySkillText("either", "Reads or runs", "run_command, read_file"));
  auto unavailable = [](std::string_view tool) { return tool == "run_command"; };

  const auto listing = f.registry().promptListing(unavailable);
  EXPECT_TRUE(listing.wasTruncated);
  // 82 skills were written and shell-only is dropped, so the total is 80 + 1 = 81, which includes
  // those cut by the budget.
  EXPECT_TRUE(listing.text.ends_with("\n\u2026 more skills available; call list_skills() to see all 81 skills."))
      << listing.text.substr(listing.text.size() - 100);
  // Sorted by name, shell-only would come right after either and before skill-00, so its absence
  // cannot be caused by the cut at the end.
  EXPECT_EQ(listing.text.find("shell-only"), std::string::npos);
  EXPECT_TRUE(
      listing.text.starts_with("Available skills (call read_skill(name) to load full instructions):\n- either"));
  // The index of the last newline is the length of everything before the closing line. That part
  // has to fit the budget; the closing line itself is not measured.
  const auto lastNewline = listing.text.rfind('\n');
  EXPECT_LE(lastNewline, SkillRegistry::listingCharacterBudget);
  // The ellipsis takes three bytes in UTF-8 but is one character, hence the minus 2. Adding 3
  // before dividing by 4 rounds up: 9 characters give 12 / 4 = 3 tokens.
  EXPECT_EQ(listing.estimatedTokens, static_cast<std::int64_t>((listing.text.size() - 2 + 3) / 4));

  const auto note = f.registry().readSkill("Shell-Only", std::set<std::string>{"run_command"});
  ASSERT_TRUE(note);
  EXPECT_TRUE(
      note->ends_with("\n\nSteps for shell-only.\n\nNote: this skill uses run_command, which this session does "
                      "not have. Do the parts you can, and tell the user what would need turning on (for "
                      "example the agent's \"Run commands\" ability) instead of trying those steps."))
      << *note;
  EXPECT_EQ(f.registry().readSkill("shell-only", std::function<bool(std::string_view)>(unavailable)), note);
  EXPECT_EQ(f.registry().readSkill("shell-only", std::set<std::string>{}), f.registry().readSkill("shell-only"));

  RegistrySkillFolders empty;
  EXPECT_EQ(empty.registry().promptListing(unavailable), SkillRegistry::Listing{});
}

TEST(SkillRegistryTest, SavesOnlyInsideItsFolder) {
  RegistrySkillFolders f;
  const auto registry = f.registry();
  // The folder name comes from the sanitised argument: the leading ../../ disappears, letters
  // become lower case, and the spaces and the dot turn into hyphens. The listed name comes from
  // the front matter instead, hence Orvane::x below.
  EXPECT_EQ(registry.save("../../Escape Plan v1.2", "---\nname: x\n---\nBody\n"),
            f.own / "escape-plan-v1-2" / "SKILL.md");
  EXPECT_EQ(registrySkillIDs(registry.skills()), std::vector<std::string>{"Orvane::x"});
  EXPECT_EQ(registry.save("escape-plan-v1-2", "replaced"), f.own / "escape-plan-v1-2" / "SKILL.md");
  EXPECT_EQ(SkillRegistry::sanitizedSkillName("Übung_1"), "übung_1");
  EXPECT_EQ(SkillRegistry::sanitizedSkillName("..."), std::nullopt);

  try {
    registry.save("...", "x");
    FAIL();
  } catch (const SkillRegistryError& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_STREQ(e.what(), "Invalid skill name.");
  }
  // A skill folder that is a link to elsewhere is not written through.
  const auto outside = f.dir.path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, f.own / "linked");
  EXPECT_EQ(registryErrorCode([&] { registry.save("linked", "x"); }), 3);
  EXPECT_FALSE(fs::exists(outside / "SKILL.md"));
  // exists() follows links and answers false for a dangling one, so a check for an existing folder
  // alone would take this name as free.
  fs::create_directory_symlink(f.dir.path() / "nowhere", f.own / "dangling");
  EXPECT_EQ(registryErrorCode([&] { registry.save("dangling", "x"); }), 3);
  EXPECT_FALSE(fs::exists(f.dir.path() / "nowhere"));
}

TEST(SkillRegistryTest, DeletesOnlyOwnSkillsInsideItsFolder) {
  RegistrySkillFolders f;
  writeRegistrySkill(f.project / ".agents" / "skills" / "theirs", registrySkillText("theirs", "Project"));
  writeRegistrySkill(f.dir.path() / "outside" / "kept", registrySkillText("kept", "Outside"));
  fs::create_directories(f.own);
  fs::create_directory_symlink(f.dir.path() / "outside" / "kept", f.own / "kept");
  writeRegistrySkill(f.own / "mine", registrySkillText("mine", "Own"));
  const auto registry = f.registry();
  const auto skills = registry.skills();
  // An ASSERT, because the indexes 0, 1 and 2 below rely on exactly this order.
  ASSERT_EQ(registrySkillIDs(skills),
            (std::vector<std::string>{"Orvane::kept", "Orvane::mine", "Project (.agents)::theirs"}));

  try {
    registry.deleteSkill(skills[2]);
    FAIL();
  } catch (const SkillRegistryError& e) {
    EXPECT_EQ(e.code(), 2);
    EXPECT_STREQ(e.what(), "Only skills in Orvane's own folder can be deleted from Settings.");
  }
  try {
    // The linked skill is listed as an own one, so the source check that stopped theirs does not
    // apply; it is refused because its real location is outside f.own.
    registry.deleteSkill(skills[0]);
    FAIL();
  } catch (const SkillRegistryError& e) {
    EXPECT_EQ(e.code(), 3);
    EXPECT_STREQ(e.what(), "Refused to delete path outside Orvane skills folder.");
  }
  EXPECT_TRUE(fs::exists(f.dir.path() / "outside" / "kept" / "SKILL.md"));
  registry.deleteSkill(skills[1]);
  EXPECT_FALSE(fs::exists(f.own / "mine"));
}

TEST(SkillRegistryTest, SkipsFilesThatCannotBeSkills) {
  RegistrySkillFolders f;
  fs::create_directories(f.own / "fifo");
  // Opening a FIFO for reading blocks until a writer appears, so a registry that opened it without
  // checking the file type would hang this test.
  ASSERT_EQ(::mkfifo((f.own / "fifo" / "SKILL.md").c_str(), 0600), 0);
  // The front matter adds 19 bytes to a body that already fills the limit.
  writeRegistrySkill(f.own / "huge", "---\nname: huge\n---\n" + std::string(SkillRegistry::maxSkillFileBytes, 'x'));
  writeRegistrySkill(f.own / "bad-utf8", "---\nname: bad\n---\n\xff\xfe");
  // Without front matter the folder gives the name, and the first text after the heading gives the
  // description.
  writeRegistrySkill(f.own / "fine", "# Title\n\nFirst words here.\n");
  std::ofstream(f.own / "fine" / "script.sh") << "echo";
  fs::create_directories(f.own / "fine" / "templates");
  fs::create_directories(f.own / "fine" / ".hidden");
  writeRegistrySkill(f.own / ".hidden-skill", registrySkillText("hidden", "Hidden"));

  const auto skills = f.registry().skills();
  ASSERT_EQ(registrySkillIDs(skills), std::vector<std::string>{"Orvane::fine"});
  EXPECT_EQ(skills[0].description, "First words here.");
  EXPECT_EQ(skills[0].supportingFiles, (std::vector<std::string>{"script.sh", "templates"}));
  EXPECT_TRUE(f.registry().readSkill("fine").value_or("").ends_with("\n\nSupporting files:\n- script.sh\n- templates"));
}

TEST(SkillRegistryTest, ShippedSkillsBesideTheProgram) {
  RegistrySkillFolders f;
  const fs::path shipped = fs::path(ORVANE_AGENT_RESOURCES) / "Skills";
  const SkillRegistry registry({f.own, std::nullopt, f.home, {SkillSource::bundled}, {}, shipped});
  const auto skills = registry.skills();
  ASSERT_FALSE(skills.empty()) << shipped;
  for (const auto& skill : skills) {
    EXPECT_EQ(skill.source, SkillSource::bundled);
    EXPECT_NE(skill.description, "Skill") << skill.name;
    EXPECT_TRUE(registry.readSkill(skill.name)) << skill.name;
  }

  // Found from the program's own folder: an installed prefix, then an
  // unpacked archive.
  const auto prefix = f.dir.path() / "usr";
  fs::create_directories(prefix / "share" / "orvane" / "Skills");
  // Neither bin nor the program exists yet: the lookup only needs the program's path to work out
  // where share lies.
  EXPECT_EQ(AgentKit::shippedResource("Skills", prefix / "bin" / "orvane"), prefix / "share" / "orvane" / "Skills");
  fs::create_directories(prefix / "bin" / "share" / "orvane");
  std::ofstream(prefix / "bin" / "share" / "orvane" / "agent-templates.json") << "[]";
  // share/orvane under the prefix exists by now but lacks this file, so the search has to go on
  // for each resource and not settle on the first folder found.
  EXPECT_EQ(AgentKit::shippedResource("agent-templates.json", prefix / "bin" / "orvane"),
            prefix / "bin" / "share" / "orvane" / "agent-templates.json");
  EXPECT_EQ(AgentKit::shippedResource("missing", prefix / "bin" / "orvane"), std::nullopt);
}

}  // namespace
