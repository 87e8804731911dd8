/*
 * Checks how words starting with an at sign in a message become project files, skills, sessions or
 * copies of files from outside the project. The tests share a fixture that writes a project, an
 * outside folder and a skills folder to a temporary directory, then builds the root, the given
 * files and the registry over them. references() cuts the words out of the text, resolve() looks
 * them up in those three objects, and its result renders the sections for the prompt. The queue
 * functions find, add and remove the same words in a waiting message.
 */
#include <AgentKit/project/GivenFiles.hpp>
#include <AgentKit/project/ProjectRoot.hpp>
#include <AgentKit/project/QueueFiles.hpp>
#include <AgentKit/project/ReferenceResolver.hpp>
#include <AgentKit/skills/SkillRegistry.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/TempDirectory.hpp"

namespace {

namespace fs = std::filesystem;
using AgentKit::GivenFiles;
using AgentKit::ProjectRoot;
using AgentKit::SkillRegistry;
using Refusal = AgentKit::QueueFiles::Refusal;
using Strings = std::vector<std::string>;

// The unnamed stream closes at the end of the statement, so the text is on disk before the next
// call. Binary mode keeps the line endings as given, and a failed write is not reported here.
void writeReferenceFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class References : public ::testing::Test {
 protected:
  // Must stay the first member: the initialisers of project and outside read it, and members are
  // initialised in order of declaration. The three optionals stay empty until SetUp has written
  // the files.
  TestSupport::TempDirectory temp;
  fs::path project = temp.path() / "project";
  fs::path outside = temp.path() / "outside";
  std::optional<ProjectRoot> root;
  std::optional<GivenFiles> given;
  std::optional<SkillRegistry> skills;

  void SetUp() override {
    writeReferenceFile(project / "docs" / "guide.md", "guide");
    writeReferenceFile(project / "a.txt", "a");
    writeReferenceFile(project / "b.txt", "b");
    writeReferenceFile(project / "My Notes.txt", "n");
    writeReferenceFile(outside / "report.pdf", "pdf");
    writeReferenceFile(outside / ".env", "KEY=1");
    fs::create_directories(outside / "folder");
    writeReferenceFile(temp.path() / "skills" / "review" / "SKILL.md",
                       "---\nname: Review\ndescription: 'Reviews code'\n---\n\n# Review\nRead every line.\n\n");
    writeReferenceFile(temp.path() / "skills" / "review" / "checklist.md", "x");
    writeReferenceFile(temp.path() / "skills" / "review" / ".hidden", "x");
    root.emplace(project);
    given.emplace(temp.path() / "given");
    // Just the global source is enabled, so a skill inside the project is not found until a test
    // adds projectAgents to a copy of this configuration.
    skills.emplace(SkillRegistry::Configuration{temp.path() / "skills",
                                                project,
                                                temp.path() / "home",
                                                {AgentKit::AgentSkill::Source::orvaneGlobal},
                                                {},
                                                std::nullopt});
  }
};

TEST_F(References, WordsBeginningWithAnAtSignLoseTrailingPunctuation) {
  using AgentKit::ReferenceResolver::references;
  EXPECT_EQ(references("read @docs/guide.md, then @skill:review and @session:not-an-id."),
            (Strings{"docs/guide.md", "skill:review", "session:not-an-id"}));
  // A bare sign names nothing, and the sign must be the first character of the word, which rules
  // out both the mail address and "(@x)".
  EXPECT_TRUE(references("@ and @, and mail me at a@b.c (@x)").empty());
  // Tabs and newlines separate words too. Punctuation is stripped at the end alone: "@(a.txt),"
  // loses "),", but keeps its opening bracket.
  EXPECT_EQ(references("see\t@(a.txt),\n@b"), (Strings{"(a.txt", "b"}));
}

TEST_F(References, ResolvesFilesSkillsSessionsAndGivenCopies) {
  using AgentKit::ReferenceResolver::resolve;
  ASSERT_TRUE(std::holds_alternative<std::string>(given->add(outside / "report.pdf", true)));
  const std::string session = "8f9a3c2e-1b4d-4e6f-a7b8-c9d0e1f2a3b4";
  // Words that lead nowhere are dropped without an error: the path that climbs out of the project,
  // the file that does not exist, the unknown skill, the malformed session id and the copy that
  // was never added. "./docs/guide.md" and "docs/guide.md" come down to one entry.
  auto resolved = resolve(
      "read @./docs/guide.md, @docs/guide.md @../outside/report.pdf @nothing.txt @skill:review "
      "@skill:Review @skill:missing @session:not-an-id @session:" +
          session + " @given:report.pdf @given:other.pdf",
      &*root, *skills, &*given);
  EXPECT_EQ(resolved.referencedFiles, Strings{"docs/guide.md"});
  EXPECT_EQ(resolved.referencedSessions, Strings{session});
  EXPECT_EQ(resolved.givenFiles, Strings{"given:report.pdf"});
  // Both spellings find the one skill, but the map is keyed by the word as written, so its text is
  // loaded twice.
  ASSERT_EQ(resolved.loadedSkills.size(), 2u);
  // The title comes from the name in the header, and the header itself is left out. Supporting
  // files list neither SKILL.md nor the dot file, and the blank lines at the end of the body are
  // trimmed.
  const std::string text = "# Skill: Review\nSource: Orvane\nFolder: " + (temp.path() / "skills" / "review").string() +
                           "\n\n# Review\nRead every line.\n\nSupporting files:\n- checklist.md";
  EXPECT_EQ(resolved.loadedSkills.at("review"), text);
  EXPECT_EQ(resolved.loadedSkills.at("Review"), text);

  // Sections follow a fixed order of skills, project files, given files and sessions, whatever the
  // order in the message. "Review" precedes "review" because capitals sort first.
  EXPECT_EQ(resolved.promptSections(),
            "## Loaded skill (@skill:Review)\n" + text + "\n\n## Loaded skill (@skill:review)\n" + text +
                "\n\n## Referenced files (use read_file to inspect as needed)\n- docs/guide.md\n\n"
                "## Files the user gave from outside the project (read-only copies; open one with read_file, using "
                "exactly this path)\n- given:report.pdf\n\n"
                "## Referenced sessions (use read_session(session_id) to inspect as needed)\n- " +
                session);

  // Without a project there is nothing to look a path up in, so the file is dropped while the
  // skill and the given copy still resolve.
  auto rootless = resolve("@docs/guide.md @skill:review @given:report.pdf", nullptr, *skills, &*given);
  EXPECT_TRUE(rootless.referencedFiles.empty());
  EXPECT_EQ(rootless.loadedSkills.size(), 1u);
  EXPECT_EQ(rootless.givenFiles.size(), 1u);

  auto one = resolve("@a.txt", &*root, *skills, nullptr);
  EXPECT_EQ(one.promptSections(), "## Referenced files (use read_file to inspect as needed)\n- a.txt");
  // Merging appends what is new and keeps the first order: a.txt is named again but stays a single
  // entry ahead of b.txt.
  one.merge(resolve("@b.txt @a.txt @session:" + session, &*root, *skills, nullptr));
  EXPECT_EQ(one.referencedFiles, (Strings{"a.txt", "b.txt"}));
  EXPECT_EQ(one.referencedSessions, Strings{session});
  auto none = resolve("nothing @here", &*root, *skills, nullptr);
  EXPECT_TRUE(none.isEmpty());
  EXPECT_EQ(none.promptSections(), "");
}

TEST_F(References, WaitingMessageChipsAppendAndRemove) {
  namespace Q = AgentKit::QueueFiles;
  ASSERT_TRUE(std::holds_alternative<std::string>(given->add(outside / "report.pdf", true)));
  // The first list holds what exists, the second what is named but gone. "@notes" and the skill
  // appear in neither, and the second spelling of the guide adds no duplicate.
  EXPECT_EQ(Q::found("see @docs/guide.md, and @notes @gone/x.md @given:report.pdf @given:lost.pdf @skill:a.b "
                     "@./docs/guide.md",
                     *root, &*given),
            (Q::Found{{"docs/guide.md", "given:report.pdf"}, {"gone/x.md", "given:lost.pdf"}}));
  EXPECT_EQ(Q::found("@given:report.pdf", *root, nullptr), (Q::Found{{}, {"given:report.pdf"}}));

  // A file already named, in either spelling, leaves the text untouched. Otherwise the text is
  // trimmed and the word added after one space, or with no space when the text is empty.
  EXPECT_EQ(Q::appending("a.txt", "fix @a.txt", *root), "fix @a.txt");
  EXPECT_EQ(Q::appending("a.txt", "fix @./a.txt", *root), "fix @./a.txt");
  EXPECT_EQ(Q::appending("b.txt", " fix @a.txt \n", *root), "fix @a.txt @b.txt");
  EXPECT_EQ(Q::appending("b.txt", "", *root), "@b.txt");
  // A reference ends at white space, so a path with a space cannot be written as one and the text
  // comes back unchanged.
  EXPECT_EQ(Q::appending("My Notes.txt", "x", *root), "x");

  // The space before the word goes with it while the comma stays, which gives "fix, please".
  EXPECT_EQ(Q::removing("a.txt", "fix @a.txt, please", *root), "fix, please");
  EXPECT_EQ(Q::removing("a.txt", "@a.txt", *root), "");
  // Both spellings of the path are removed, but a skill that happens to be called a.txt is not a
  // file and stays.
  EXPECT_EQ(Q::removing("a.txt", "@./a.txt and @a.txt @skill:a.txt", *root), "and @skill:a.txt");
}

TEST_F(References, DroppedFilesAreNamedCopiedOrRefused) {
  namespace Q = AgentKit::QueueFiles;
  // Seven paths are dropped: two are added to the text in drop order, and the other five come back
  // as refusals, also in drop order. A file from outside is copied and named with the "given:"
  // prefix, which files() leaves out.
  auto [text, refusals] = Q::adding({project / "b.txt", project, project / "My Notes.txt", outside / "report.pdf",
                                     outside / "folder", outside / ".env", outside / "missing.txt"},
                                    "fix @a.txt", *root, &*given, true);
  EXPECT_EQ(text, "fix @a.txt @b.txt @given:report.pdf");
  EXPECT_EQ(given->files(), Strings{"report.pdf"});
  EXPECT_EQ(refusals, (std::vector<Refusal>{{Refusal::Kind::projectItself, ""},
                                            {Refusal::Kind::spaceInPath, "My Notes.txt"},
                                            {Refusal::Kind::folderOutside, "folder"},
                                            {Refusal::Kind::secret, ".env"},
                                            {Refusal::Kind::unreadable, "missing.txt"}}));
  EXPECT_EQ(refusals[0].message(), "The project folder itself needs no naming; the agent works in it already.");

  // With no place for copies, an outside file is refused and the message keeps its text.
  auto [unchanged, outsideRefusal] = Q::adding({outside / "report.pdf"}, "m", *root, nullptr, true);
  EXPECT_EQ(unchanged, "m");
  ASSERT_EQ(outsideRefusal.size(), 1u);
  EXPECT_EQ(outsideRefusal[0].message(),
            "\u201Creport.pdf\u201D is outside the project folder. The agent only reads files of its project.");
  EXPECT_EQ(std::get<std::string>(Q::reference(project / "docs" / "guide.md", *root)), "docs/guide.md");
}

TEST_F(References, SkillFilesAndRegistryPrecedence) {
  // An empty name falls back to the folder name, and a missing description to the first line of
  // the body. Tools are split at commas, trimmed and dropped when blank; brackets are not parsed,
  // so they stay on "[read" and "grep ]".
  auto header =
      SkillRegistry::parseSkillFile("---\nname: \nallowed-tools: [read, ,grep ]\nother: x\n---\nBody line\n", "folder");
  EXPECT_EQ(header, (AgentKit::SkillFileHeader{"folder", "Body line", {"[read", "grep ]"}}));
  // Headings are passed over when the description is taken from the body.
  EXPECT_EQ(SkillRegistry::parseSkillFile("# Title\n\nFirst words.", "f").description, "First words.");
  // A header that is never closed counts as body, so nothing is cut off.
  EXPECT_EQ(SkillRegistry::skillBody("---\nname: x\nno closing"), "---\nname: x\nno closing");

  // The project's own skill of the same name wins; a disabled name is not read.
  writeReferenceFile(project / ".agents" / "skills" / "review" / "SKILL.md", "---\nname: review\n---\nProject way.");
  auto config = skills->configuration;
  config.enabledSources.insert(AgentKit::AgentSkill::Source::projectAgents);
  EXPECT_THAT(SkillRegistry(config).readSkill("REVIEW").value_or(""), testing::EndsWith("\n\nProject way."));
  // Lookup ignores case but disabling does not: "review" switches off the project's skill, and the
  // global one, named "Review", answers instead. Both spellings are needed to hide both.
  config.disabledSkillNames = {"review"};
  EXPECT_THAT(SkillRegistry(config).readSkill("review").value_or(""),
              testing::EndsWith("Read every line.\n\nSupporting files:\n- checklist.md"));
  config.disabledSkillNames = {"review", "Review"};
  EXPECT_EQ(SkillRegistry(config).readSkill("review"), std::nullopt);
}

}  // namespace
