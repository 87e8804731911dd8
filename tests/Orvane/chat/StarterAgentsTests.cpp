// Starter agents written from the shipped templates into an agents folder,
// and the project a chat with a custom agent works in, with real agent files,
// project folders and the real chat store.
#include <gtest/gtest.h>

#include <AgentKit/agents/AgentPackage.hpp>
#include <AgentKit/agents/CustomAgent.hpp>
#include <AgentKit/agents/DefinitionText.hpp>
#include <sys/FileUtil.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/agent/AgentEditing.hpp>
#include <Orvane/chat/StarterAgents.hpp>

#include "ChatFlowFixture.hpp"
#include "ScriptedFilePanel.hpp"

namespace {

using namespace chatflowtest;
using AgentKit::AgentTemplate;

// Without ORVANE_SOURCE_DIR the path is relative to the working directory, so the tests then have
// to be run from the root of the source tree.
std::vector<AgentTemplate> shippedTemplates() {
  const char* source = std::getenv("ORVANE_SOURCE_DIR");
  return Orvane::starterTemplates(fs::path(source ? source : ".") / "src/AgentKit/resources/agent-templates.json");
}

std::vector<std::string> namesOf(const std::vector<AgentTemplate>& templates) {
  std::vector<std::string> out;
  for (const auto& t : templates) out.push_back(t.name);
  return out;
}

// The application's agents folder in a folder of the test's own.
struct OwnDataFolder {
  TestSupport::TempDirectory root;
  // The variable belongs to the whole process, so it must stay set for as long as the fixture
  // lives and be gone before another test relies on the default.
  OwnDataFolder() { ::setenv("XDG_DATA_HOME", (root.path() / "data").c_str(), 1); }
  ~OwnDataFolder() { ::unsetenv("XDG_DATA_HOME"); }
};

// The order of the bases matters: OwnDataFolder comes first, so XDG_DATA_HOME already points at
// the test's folder while ChatFlowFixture is built, and it is unset only after ChatFlowFixture has
// been destroyed.
struct StarterFixture : OwnDataFolder, ChatFlowFixture {
  std::shared_ptr<filepaneltest::ScriptedFilePanel> panel = std::make_shared<filepaneltest::ScriptedFilePanel>();
  fs::path home = folder.path() / "home";
  fs::path agentsFolder = folder.path() / "agents";

  // The home folder given to the state is what `~` stands for in an agent's `folder` setting:
  // `~/Documents/Notes` becomes `home/Documents/Notes`, away from the real home folder.
  StarterFixture() {
    fs::create_directories(home);
    fs::create_directories(agentsFolder);
    state->homeFolder = home;
    state->filePanel = panel;
  }
  // Sorted because a directory iterator gives no fixed order; a folder that can't be opened gives
  // an empty list.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(agentsFolder, error)) out.push_back(entry.path().filename());
    std::ranges::sort(out);
    return out;
  }
  // An agent file of the folder, read as the library reads it.
  AgentKit::CustomAgent agent(const std::string& name, const std::string& frontMatter) {
    // The closing `---` is appended directly, so each line of `frontMatter` must end with its own
    // line break.
    sys::writeFileAtomically(agentsFolder / (name + ".md"),
                             "---\ndescription: A helper.\n" + frontMatter + "---\nDo the job well.\n");
    // The result is dereferenced unchecked, so `name` and `frontMatter` must make an agent the
    // library accepts.
    return *library().agent(name);
  }
  // Builds a new library on each call, so a test that asks again after a change doesn't work with
  // an earlier library object.
  AgentKit::CustomAgentLibrary library() const {
    return {agentsFolder, std::nullopt, home, {AgentKit::CustomCommand::Source::user}};
  }
  std::optional<ChatKit::StoredProject> projectFor(const AgentKit::CustomAgent& agent) {
    return value(state->flows().chat.project(agent));
  }
};

TEST(StarterAgents, TheTemplatesInStarterOrder) {
  const auto shipped = shippedTemplates();
  EXPECT_EQ(namesOf(shipped), (std::vector<std::string>{"notes", "researcher", "coder", "planner"}));

  TestSupport::TempDirectory dir;
  const auto resource = dir.path() / "agent-templates.json";
  // Covers three rules at once: the file's order (planner, notes) gives way to the starter order,
  // the unknown name `extra` is dropped, and of two entries named `notes` the first one counts,
  // hence the markdown `n` below.
  sys::writeFileAtomically(resource, R"([{"name": "planner", "markdown": "p"}, {"name": "notes", "markdown": "n"},
                                        {"name": "extra", "markdown": "e"}, {"name": "notes", "markdown": "second"}])");
  const auto offered = Orvane::starterTemplates(resource);
  EXPECT_EQ(namesOf(offered), (std::vector<std::string>{"notes", "planner"}));
  EXPECT_EQ(offered[0].markdown, "n");
  // Missing or unreadable: no starters.
  EXPECT_TRUE(Orvane::starterTemplates(dir.path() / "missing.json").empty());
  sys::writeFileAtomically(resource, "{not json");
  EXPECT_TRUE(Orvane::starterTemplates(resource).empty());
  EXPECT_TRUE(Orvane::starterTemplates(std::nullopt).empty());
}

TEST(StarterAgents, PickedStartersAreWrittenUnlessTaken) {
  StarterFixture f;
  const auto templates = shippedTemplates();
  // The person's own agent has the same name as a shipped template; its text differs, so an
  // overwrite would show in the comparison below.
  sys::writeFileAtomically(f.agentsFolder / "coder.md", "---\ndescription: Mine.\n---\nMy own coder.\n");

  // An empty pick writes nothing and is no failure: nullopt means there is no message to show.
  EXPECT_EQ(f.state->flows().chat.addStarterAgents({}, f.agentsFolder, templates), std::nullopt);
  EXPECT_EQ(f.files(), std::vector<std::string>{"coder.md"});

  // The taken name `coder` is skipped without a message, and `notes` is still written.
  EXPECT_EQ(f.state->flows().chat.addStarterAgents({"notes", "coder"}, f.agentsFolder, templates), std::nullopt);
  EXPECT_EQ(f.files(), (std::vector<std::string>{"coder.md", "notes.md"}));
  const auto text = AgentKit::DefinitionText::readTextFile(f.agentsFolder / "coder.md");
  EXPECT_EQ(text, "---\ndescription: Mine.\n---\nMy own coder.\n");
  const auto notes = f.library().agent("notes");
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->options().folder, "~/Documents/Notes");
  // Index 0 is `notes` in the starter order. The file must hold the template's markdown byte for
  // byte, so writing it may not reformat it.
  EXPECT_EQ(*AgentKit::DefinitionText::readTextFile(notes->fileURL()), templates[0].markdown);
}

TEST(StarterAgents, FailuresAreOneMessageInTemplateOrder) {
  StarterFixture f;
  // The template order differs from the pick order below (`empty`, `Bad Name`, `fine`), so the
  // message shows which of the two it follows.
  const std::vector<AgentTemplate> templates{
      {"Bad Name", "---\ndescription: x\n---\nDo it.\n"},
      {"fine", "---\ndescription: x\n---\nDo it.\n"},
      {"empty", "---\ndescription: Nothing to do.\n---\n"},
      {"huge", "---\ndescription: x\n---\n" + std::string(70'000, 'a') + "\n"},
  };
  const auto message = f.state->flows().chat.addStarterAgents({"empty", "Bad Name", "fine"}, f.agentsFolder, templates);
  EXPECT_EQ(message,
            "Some agents weren't added. Bad Name: Use a name of lowercase letters, digits, - and _ (at most 40), "
            "like “note-taker”. empty: Write the agent's instructions first.");
  // A refused agent doesn't stop the others: `fine` is written although both other picks fail.
  EXPECT_EQ(f.files(), std::vector<std::string>{"fine.md"});
  // The 70,000 letters of the instructions alone are over the limit of 64 KB (65,536 bytes).
  EXPECT_EQ(f.state->flows().chat.addStarterAgents({"huge"}, f.agentsFolder, templates),
            "Some agents weren't added. huge: The agent is longer than 64 KB.");
  // A name taken in the folder is refused by the save itself.
  EXPECT_THROW(
      f.state->flows().agent.saveAgent(AgentKit::AgentDraft("fine", AgentKit::AgentFile(templates[1].markdown)),
                                       nullptr, templates[1].markdown, nullptr, f.agentsFolder),
      Orvane::AgentEditorError);
}

TEST(AgentProjects, ARememberedFolderThatExistsNeedsNoPanel) {
  StarterFixture f;
  fs::create_directories(f.home / "Documents" / "Notes");
  const auto agent = f.agent("notes", "folder: ~/Documents/Notes\nfolder_read_only: yes\n");
  const auto project = f.projectFor(agent);
  ASSERT_TRUE(project);
  EXPECT_EQ(fs::path(project->rootPath), f.home / "Documents" / "Notes");
  // An empty list of requests proves that the panel was never opened.
  EXPECT_TRUE(f.panel->opens.empty());
}

TEST(AgentProjects, AReadOnlyAgentWhoseFolderIsGoneAsksOnceAndRemembers) {
  StarterFixture f;
  auto agent = f.agent("notes", "folder: ~/Documents/Gone\nfolder_read_only: yes\n");
  // The folder lies inside the home folder, so it can be remembered in the short form
  // `~/Papers/Notes`.
  const fs::path picked = f.home / "Papers" / "Notes";
  fs::create_directories(picked);

  // Cancelled: no project, nothing remembered.
  EXPECT_EQ(f.projectFor(agent), std::nullopt);
  ASSERT_EQ(f.panel->opens.size(), 1u);
  // Use this reference only before the next `projectFor` call, which adds a second request to the
  // same list and may move the first one.
  const auto& request = f.panel->opens[0];
  // The title shows the name with a capital letter, while the message quotes it as it stands in
  // the file name.
  EXPECT_EQ(request.title, "Pick a Folder for Notes");
  EXPECT_EQ(request.message,
            "“notes” reads the files in this folder and never changes them. Pick a folder inside Documents or "
            "Downloads, such as Documents/Notes; the whole Documents folder is too big to hand over.");
  EXPECT_EQ(request.prompt, "Use Folder");
  EXPECT_FALSE(request.canChooseFiles);
  EXPECT_TRUE(request.canChooseFolders);
  EXPECT_FALSE(request.allowsMultipleSelection);
  // The test never creates `Documents` in its home folder, so the starting folder is offered
  // whether or not it exists.
  EXPECT_EQ(request.startingFolder, f.home / "Documents");

  f.panel->openAnswers.push_back({picked});
  const auto project = f.projectFor(agent);
  ASSERT_TRUE(project);
  EXPECT_EQ(fs::path(project->rootPath), picked);
  // The choice is saved in the agent's file, so the agent is read again; the old value still names
  // `~/Documents/Gone`.
  agent = *f.library().agent("notes");
  EXPECT_EQ(agent.options().folder, "~/Papers/Notes");
  EXPECT_TRUE(agent.options().folderReadOnly);
  // Remembering the folder rewrites the front matter and must leave the instructions as they were.
  EXPECT_EQ(agent.instructions(), "Do the job well.");

  // The next chat finds the remembered folder.
  EXPECT_EQ(f.projectFor(agent)->id, project->id);
  // The two requests are the cancelled one and the answered one; the third `projectFor` call added
  // none.
  EXPECT_EQ(f.panel->opens.size(), 2u);
}

TEST(AgentProjects, WithoutCodeAccessOrAProjectAWorkspaceOfItsOwn) {
  StarterFixture f;
  const auto agent = f.agent("notes", "abilities: memory, checklist\n");
  const auto project = f.projectFor(agent);
  ASSERT_TRUE(project);
  EXPECT_EQ(project->name, "Notes");
  EXPECT_FALSE(project->allowCoding);
  const fs::path root(project->rootPath);
  EXPECT_EQ(root.parent_path(), f.state->workspacesFolder());
  EXPECT_TRUE(UUID::parse(root.filename().string()));
  // Parsing and formatting the name must give the same text, so the folder uses exactly the form
  // `uuidString` writes.
  EXPECT_EQ(root.filename().string(), UUID::parse(root.filename().string())->uuidString());
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_EQ(f.state->chats.projects().size(), 1u);
  // That workspace is the current project for the next chat.
  EXPECT_EQ(f.projectFor(agent)->id, project->id);
  EXPECT_TRUE(f.panel->opens.empty());
}

TEST(AgentProjects, CodeAccessWhereTheProjectDisallowsCodingAsksForAFolder) {
  StarterFixture f;
  // This project disallows coding, so an agent with the `code` ability can't work in it and a
  // folder has to be picked.
  ASSERT_TRUE(f.value(f.state->flows().agent.makeWorkspaceProject("Plain")));
  const auto agent = f.agent("coder", "abilities: code, tasks\n");
  const fs::path picked = f.folder.path() / "code";
  fs::create_directories(picked);
  f.panel->openAnswers.push_back({picked});
  const auto project = f.projectFor(agent);
  // Stops the test here if no panel was opened, since the next lines read the first request.
  ASSERT_EQ(f.panel->opens.size(), 1u);
  EXPECT_EQ(f.panel->opens[0].title, "Pick a Folder for Coder");
  EXPECT_EQ(f.panel->opens[0].message,
            "“coder” can read and change files in this folder, and run commands in it after you approve them.");
  ASSERT_TRUE(project);
  EXPECT_EQ(fs::path(project->rootPath), picked);
  EXPECT_TRUE(project->allowCoding);
  // Nothing is remembered for an agent that changes files.
  EXPECT_EQ(f.library().agent("coder")->options().folder, std::nullopt);
}

}  // namespace
