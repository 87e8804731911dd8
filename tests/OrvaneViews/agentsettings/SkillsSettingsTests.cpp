// The Skills page's model over a real root state, settings file and skill
// folders in a fresh home: the place switches of each mode, the skill rows
// (dimmed places, disabled names, supporting files), the delete
// confirmation and its refusals, the commands folder and the counts.
#include <Orvane/Views/agentsettings/SkillsSettingsModel.hpp>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include <QVariantList>

#include <AgentKit/agents/CustomAgent.hpp>
#include <AgentKit/commands/CustomCommand.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <ChatKit/records/ChatThread.hpp>
#include <ChatKit/records/StoredProject.hpp>
#include <OrvaneCore/ids/UUID.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/desktop/FilePanel.hpp>
#include <Orvane/desktop/FolderRevealer.hpp>
#include <Orvane/chat/SkillConfiguration.hpp>

#include "ViewsTestEnvironment.hpp"

namespace {

namespace fs = std::filesystem;

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so the
// text is on disk when the function returns and a refresh straight afterwards reads all of it.
void writeSkillsPageFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// A file that cannot be opened gives an empty string, so comparing with a non-empty text also
// checks that the file exists.
std::string skillsPageFileText(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Stands in for the desktop's folder window: it opens nothing and keeps the folders in the order
// they were asked for.
class RecordingSkillsRevealer final : public Orvane::FolderRevealer {
 public:
  void reveal(const fs::path& folder) override { revealed.push_back(folder); }
  std::vector<fs::path> revealed;
};

// Fixture for the page model alone, without QML. Tests put files under the fresh home, change
// settings or call the page, and then read the result from the map that view() returns, which is
// what the page would show.
class SkillsPageTest : public ViewsTest::FreshHome {
 protected:
  SkillsPageTest() {
    state = makeRootState(defaults, settings, main, clock);
    // The recorder is in place before the page is built, so a folder the page reveals ends up in
    // `revealed`.
    state->folderRevealer = revealer;
    page = std::make_unique<OrvaneViews::SkillsSettingsModel>(*state);
  }
  // The page goes before the executor is drained, so leftover work runs without it but with the
  // state still alive.
  ~SkillsPageTest() override {
    page.reset();
    main.runUntilIdle();
  }
  // Asks the configuration for the folder, so the tests write where the app itself looks for its
  // own skills.
  fs::path ownSkills() const { return Orvane::skillConfiguration(*state).orvaneSkillsURL; }
  // Writes SKILL.md and `extraFiles` supporting files beside it: 3 gives extra0.md, extra1.md and
  // extra2.md. The page is not told, so a test must refresh it or make a change that reloads the
  // list.
  void addSkill(const fs::path& root, const std::string& name, int extraFiles = 0) {
    writeSkillsPageFile(root / name / "SKILL.md",
                        "---\nname: " + name + "\ndescription: Does " + name + ".\n---\nBody of " + name + "\n");
    for (int i = 0; i < extraFiles; ++i) writeSkillsPageFile(root / name / ("extra" + std::to_string(i) + ".md"), "x");
  }
  // Takes a new view at each call, so an expectation sees the state after the latest change.
  QVariantMap v() const { return page->view(); }
  // Returns the first row of that name, or an empty map if there is none. Values read from an
  // empty map come out as false, 0 or an empty text, so an EXPECT_FALSE on a field does not by
  // itself prove that the row is listed.
  QVariantMap skill(const QString& name) const {
    for (const auto& row : v()["skills"].toList())
      if (row.toMap()["name"].toString() == name) return row.toMap();
    return {};
  }
  QStringList placeTitles() const {
    QStringList titles;
    for (const auto& row : v()["places"].toList()) titles << row.toMap()["title"].toString();
    return titles;
  }

  // The settings refer to `defaults`, and the state and page are built from the members above
  // them, so destruction in reverse order takes the users away first.
  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  std::shared_ptr<RecordingSkillsRevealer> revealer = std::make_shared<RecordingSkillsRevealer>();
  std::unique_ptr<OrvaneViews::SkillsSettingsModel> page;
};

}  // namespace

TEST_F(SkillsPageTest, ThreePlacesOutsidePowerModeAndSixInPowerMode) {
  settings.mode.set(Orvane::AppMode::beginner);
  EXPECT_EQ(placeTitles(), (QStringList{"Orvane", "Project (.agents)", "Built in"}));
  settings.mode.set(Orvane::AppMode::power);
  EXPECT_EQ(placeTitles(), (QStringList{"Orvane", "Project (.agents)", "Built in", "Claude (~/.claude)",
                                        "Project (.claude)", "Codex (~/.codex)"}));
  // Index 3 is the first of the places that only power mode adds, and it starts switched off.
  EXPECT_FALSE(v()["places"].toList().at(3).toMap()["on"].toBool());
  // A place is addressed by its shown title, so the text must match the one in the list exactly.
  page->setPlaceEnabled("Claude (~/.claude)", true);
  EXPECT_TRUE(v()["places"].toList().at(3).toMap()["on"].toBool());
}

TEST_F(SkillsPageTest, AnOtherToolsSkillIsDimmedAndOffOutsidePowerModeEvenWhenItsPlaceIsOn) {
  addSkill(home() / ".claude/skills", "borrowed");
  settings.mode.set(Orvane::AppMode::power);
  page->setPlaceEnabled("Claude (~/.claude)", true);
  EXPECT_EQ(skill("borrowed")["opacity"].toDouble(), 1.0);
  EXPECT_TRUE(skill("borrowed")["switchOn"].toBool());
  // Only the mode changes; the place's own switch stays on in the settings. The row therefore
  // remains listed, but dimmed to 0.55 and locked.
  settings.mode.set(Orvane::AppMode::beginner);
  EXPECT_EQ(skill("borrowed")["opacity"].toDouble(), 0.55);
  EXPECT_FALSE(skill("borrowed")["switchOn"].toBool());
  EXPECT_FALSE(skill("borrowed")["switchEnabled"].toBool());
  EXPECT_FALSE(skill("borrowed")["deletable"].toBool());
  EXPECT_EQ(skill("borrowed")["badge"].toString(), "Claude (~/.claude)");
}

TEST_F(SkillsPageTest, ADisabledNameShowsItsSwitchOffAtFullOpacityUntilTurnedOn) {
  addSkill(ownSkills(), "tidy");
  page->setSkillOn("tidy", false);
  EXPECT_FALSE(skill("tidy")["switchOn"].toBool());
  // The full opacity tells a name switched off by the user from a place that is out of use. It
  // also proves that the row exists, since a missing one would read as 0.
  EXPECT_EQ(skill("tidy")["opacity"].toDouble(), 1.0);
  page->setSkillOn("tidy", true);
  // Turning a skill on takes its name off the disabled list, so a skill is on by default and no
  // entry for it is left behind.
  EXPECT_TRUE(settings.skillDisabledNames().empty());
  EXPECT_TRUE(skill("tidy")["switchOn"].toBool());
}

TEST_F(SkillsPageTest, TheListsShowTheirCountsAndTheEmptyTextAndSupportingFileCounts) {
  settings.skillSourcesEnabled.set({"Orvane"});  // no built-in skills in this test
  EXPECT_EQ(v()["skillsTitle"].toString(), "Discovered skills (0)");
  EXPECT_EQ(v()["commandsTitle"].toString(), "Your slash commands (0)");
  EXPECT_TRUE(v()["skills"].toList().isEmpty());

  addSkill(ownSkills(), "one", 1);
  addSkill(ownSkills(), "three", 3);
  addSkill(ownSkills(), "zero");
  page->refresh();
  EXPECT_EQ(v()["skillsTitle"].toString(), QStringLiteral("Discovered skills (%1)").arg(v()["skills"].toList().size()));
  // SKILL.md itself is not counted: this folder holds two files and shows one. The word follows
  // the number, and a skill without supporting files shows no text at all.
  EXPECT_EQ(skill("one")["files"].toString(), "+1 file");
  EXPECT_EQ(skill("three")["files"].toString(), "+3 files");
  EXPECT_EQ(skill("zero")["files"].toString(), "");
  EXPECT_EQ(skill("one")["description"].toString(), "Does one.");
}

TEST_F(SkillsPageTest, ConfirmedDeletionRemovesTheFolderAndClearsTheErrorAndCancellingChangesNothing) {
  addSkill(ownSkills(), "gone");
  // The Claude place is never switched on in this test, yet power mode lists its skill, so there
  // is a row whose deletion can be asked for.
  addSkill(home() / ".claude/skills", "theirs");
  settings.mode.set(Orvane::AppMode::power);
  ASSERT_TRUE(skill("gone")["deletable"].toBool());

  // Takes the row's id, not its name, and only opens the confirmation; the folder stays until
  // confirmDelete().
  page->requestDelete(skill("gone")["id"].toString());
  EXPECT_TRUE(v()["pendingDelete"].toBool());
  EXPECT_EQ(v()["pendingTitle"].toString(), "Delete \u201Cgone\u201D?");
  page->cancelDelete();
  EXPECT_FALSE(v()["pendingDelete"].toBool());
  EXPECT_TRUE(fs::exists(ownSkills() / "gone"));

  // A skill of another place is refused with the registry's text.
  page->requestDelete(skill("theirs")["id"].toString());
  // The refusal comes at the confirmation and not at the request: the message appears and the row
  // stays.
  page->confirmDelete();
  EXPECT_EQ(v()["errorMessage"].toString(), "Only skills in Orvane's own folder can be deleted from Settings.");
  EXPECT_FALSE(skill("theirs").isEmpty());

  // Read after the refused deletion, so the increase of one checked below belongs to the
  // successful deletion alone.
  const auto revision = state->agents.skillRevision();
  page->requestDelete(skill("gone")["id"].toString());
  page->confirmDelete();
  EXPECT_FALSE(fs::exists(ownSkills() / "gone"));
  EXPECT_TRUE(skill("gone").isEmpty());
  // The refusal above had left a message here, so an empty text shows that the success cleared it.
  EXPECT_EQ(v()["errorMessage"].toString(), "");
  EXPECT_FALSE(v()["pendingDelete"].toBool());
  EXPECT_EQ(state->agents.skillRevision(), revision + 1);
}

TEST_F(SkillsPageTest, OpenCommandsFolderCreatesAndRevealsItAndCommandsAreListed) {
  const auto folder = AgentKit::CustomCommandLibrary::defaultUserURL();
  // The folder must be absent at first, or the check after the call would not show that the page
  // created it.
  ASSERT_FALSE(fs::exists(folder));
  page->openCommandsFolder();
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(revealer->revealed, std::vector<fs::path>{folder});
  EXPECT_TRUE(v()["commands"].toList().isEmpty());

  writeSkillsPageFile(folder / "review.md",
                      "---\ndescription: Review the diff\nargument-hint: <file>\n---\nReview $ARGUMENTS\n");
  page->openCommandsFolder();
  ASSERT_EQ(v()["commands"].toList().size(), 1);
  const auto row = v()["commands"].toList().at(0).toMap();
  EXPECT_EQ(row["title"].toString(), "/review <file>");
  EXPECT_EQ(row["detail"].toString(), "Review the diff \u00B7 Orvane");
  EXPECT_EQ(v()["commandsTitle"].toString(), "Your slash commands (1)");
}

TEST_F(SkillsPageTest, AgentsOfTheClaudeFoldersHaveNoEditAndAnEmptyListShowsCountZero) {
  EXPECT_EQ(v()["agentsTitle"].toString(), "Your agents (0)");
  EXPECT_TRUE(v()["agents"].toList().isEmpty());

  std::vector<std::string> edited;
  OrvaneViews::SkillsSettingsModel::Seams seams;
  // The lambda refers to the local `edited`, while the page lives until the fixture's destructor,
  // so edits may be asked for only within this test body.
  seams.editAgent = [&](const AgentKit::CustomAgent& agent) { edited.push_back(agent.name()); };
  // Replaces the fixture's page, because the seams are handed over at construction.
  page = std::make_unique<OrvaneViews::SkillsSettingsModel>(*state, seams);
  writeSkillsPageFile(AgentKit::CustomAgentLibrary::defaultUserURL() / "reviewer.md",
                      "---\ndescription: Reviews code\n---\nReview carefully.\n");
  writeSkillsPageFile(home() / ".claude/agents/borrowed.md", "---\ndescription: Borrowed\n---\nHelp.\n");
  settings.mode.set(Orvane::AppMode::power);
  page->setPlaceEnabled("Claude (~/.claude)", true);
  const auto rows = v()["agents"].toList();
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(v()["agentsTitle"].toString(), "Your agents (2)");
  EXPECT_EQ(rows.at(0).toMap()["name"].toString(), "borrowed");
  // An agent from another tool's folder is listed but cannot be edited here, while the one in the
  // user's own agent folder can.
  EXPECT_FALSE(rows.at(0).toMap()["editable"].toBool());
  EXPECT_TRUE(rows.at(0).toMap()["detail"].toString().endsWith("Claude (~/.claude)"));
  EXPECT_TRUE(rows.at(1).toMap()["editable"].toBool());
  // Asked for directly, past the missing button, the borrowed agent must still be ignored: only
  // "reviewer" reaches the seam.
  page->editAgent("borrowed");
  page->editAgent("reviewer");
  EXPECT_EQ(edited, std::vector<std::string>{"reviewer"});
}

// A save panel that answers with the file the test chose, or a cancel.
class ExportAnswerPanel final : public Orvane::FilePanel {
 public:
  std::optional<fs::path> answer;
  std::vector<Orvane::SavePanelRequest> asked;
  // Answers before it returns, unlike a real panel that waits for the user, so a test can look at
  // the target or the error message straight after exportAgent().
  void save(const Orvane::SavePanelRequest& request, std::function<void(std::optional<fs::path>)> done) override {
    asked.push_back(request);
    done(answer);
  }
  // Opening is not part of these tests, so it answers with no files, as a cancelled panel would.
  void open(const Orvane::OpenPanelRequest&, std::function<void(std::vector<fs::path>)> done) override { done({}); }
};

// Adds a scripted save panel to the page fixture. A test sets `panel->answer`, exports a listed
// agent by name, and checks the written package or the page's error message.
class AgentExportTest : public SkillsPageTest {
 protected:
  AgentExportTest() {
    state->filePanel = panel;
    // The base constructor built the page before this panel was set, so the page is refreshed to
    // take the change into its view.
    page->refresh();
  }
  fs::path agentFile(const std::string& name) const {
    return AgentKit::CustomAgentLibrary::defaultUserURL() / (name + ".md");
  }
  // Exports the listed agent to `target` and reads what was written.
  OrvaneCore::JSON exported(const std::string& name, const fs::path& target) {
    // Meant for exports that should succeed, as the target is parsed straight away. Tests of a
    // cancel or a failure call exportAgent() themselves.
    panel->answer = target;
    page->exportAgent(QString::fromStdString(name));
    std::ifstream in(target);
    return OrvaneCore::JSON::parse(in);
  }
  std::shared_ptr<ExportAnswerPanel> panel = std::make_shared<ExportAnswerPanel>();
};

TEST_F(AgentExportTest, ThePackageIsWrittenUnderTheSuggestedName) {
  const std::string markdown = "---\ndescription: Reviews code\n---\nReview carefully.\n";
  writeSkillsPageFile(agentFile("reviewer"), markdown);
  page->refresh();
  EXPECT_TRUE(v()["canExport"].toBool());

  panel->answer.reset();  // cancelled: nothing is written, nothing shows
  page->exportAgent("reviewer");
  // Even a cancelled export asks exactly once, and the request it recorded is what the next checks
  // look at.
  ASSERT_EQ(panel->asked.size(), 1u);
  EXPECT_EQ(panel->asked[0].proposedName, "reviewer.orvaneagent");
  EXPECT_EQ(panel->asked[0].prompt, "Export");
  EXPECT_TRUE(panel->asked[0].allowedTypes.empty());

  const auto written = exported("reviewer", home() / "out.orvaneagent");
  EXPECT_EQ(written["format"], "orvane-agent");
  EXPECT_EQ(written["version"], 1);
  EXPECT_EQ(written["name"], "reviewer");
  // The agent's file travels word for word, front matter included, and is not rebuilt from the
  // parsed fields.
  EXPECT_EQ(written["markdown"], markdown);
  // Without a picture the key is left out altogether, not written as null or empty.
  EXPECT_FALSE(written.contains("avatarImage"));
  EXPECT_EQ(v()["errorMessage"].toString(), "");
}

TEST_F(AgentExportTest, OnlyASmallEnoughPictureBesideTheFileTravelsWithTheAgent) {
  const auto folder = AgentKit::CustomAgentLibrary::defaultUserURL();
  std::string png = "\x89PNG\r\n\x1a\n";
  // Only the first bytes are those of a PNG; the rest is filler up to 10 * 1024 = 10240 bytes. The
  // test therefore relies on the export carrying the picture without decoding it.
  png.resize(10 * 1024, 'p');
  writeSkillsPageFile(folder / "small.png", png);
  // 600000 bytes stand well above the 10240 of the small picture. The test covers one size on each
  // side and does not pin the exact limit.
  writeSkillsPageFile(folder / "huge.png", std::string(600000, 'h'));
  // One agent with its avatar text. An empty `carried` means that the package must have no
  // avatarImage key.
  struct AvatarCase {
    std::string agent;
    std::string avatar;
    std::optional<std::string> carried;  // the picture's name in the package
  };
  // Only "pictured" names an existing small file. The emoji names no file, huge.png is too big and
  // gone.png was never written, yet each of these agents must still export a readable package.
  const std::vector<AvatarCase> cases = {
      {"emoji", "\U0001F9D0", std::nullopt},
      {"big", "huge.png", std::nullopt},
      {"pictured", "small.png", "small.png"},
      {"missing", "gone.png", std::nullopt},
  };
  for (const auto& c : cases)
    writeSkillsPageFile(agentFile(c.agent), "---\ndescription: D\navatar: " + c.avatar + "\n---\nHelp.\n");
  page->refresh();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    const auto written = exported(c.agent, home() / (c.agent + ".orvaneagent"));
    // Asserted, not just expected, because the lines below read inside avatarImage and need it to
    // be there.
    ASSERT_EQ(written.contains("avatarImage"), c.carried.has_value());
    if (!c.carried) continue;
    EXPECT_EQ(written["avatarImage"]["name"], *c.carried);
    EXPECT_FALSE(written["avatarImage"]["data"].get<std::string>().empty());
    EXPECT_EQ(v()["errorMessage"].toString(), "");
  }
}

TEST_F(AgentExportTest, AFailedReadOrWriteShowsItsMessageAndLeavesAnExistingTargetAlone) {
  writeSkillsPageFile(agentFile("reviewer"), "---\ndescription: Reviews code\n---\nReview carefully.\n");
  page->refresh();
  const auto target = home() / "shared" / "reviewer.orvaneagent";
  // Gives the target earlier contents, so that a failed export which emptied or replaced the file
  // would be noticed.
  writeSkillsPageFile(target, "earlier export");

  // The listed agent's file vanished, or a folder took its place.
  const auto listedAgainAs = [&](const std::function<void()> change) {
    // Removes a folder as well as a file, since an earlier change may have left either at this
    // path.
    fs::remove_all(agentFile("reviewer"));
    writeSkillsPageFile(agentFile("reviewer"), "---\ndescription: Reviews code\n---\nReview carefully.\n");
    // The agent is listed while its file is intact and the change comes afterwards, so the page
    // still offers an agent whose file has since gone bad.
    page->refresh();
    change();
    panel->answer = target;
    page->exportAgent("reviewer");
    return v()["errorMessage"].toString().toStdString();
  };
  // Only part of the message is compared here, while the folder case below fixes its whole text.
  EXPECT_NE(listedAgainAs([&] { fs::remove(agentFile("reviewer")); }).find("does not exist"), std::string::npos);
  EXPECT_EQ(listedAgainAs([&] {
              fs::remove(agentFile("reviewer"));
              fs::create_directories(agentFile("reviewer"));
            }),
            "The agent's file \"reviewer.md\" could not be read as text.");
  // Checked after both failed reads: neither of them touched the earlier export.
  EXPECT_EQ(skillsPageFileText(target), "earlier export");

  // A folder of that name at the target cannot be replaced; it stays as it was.
  fs::remove_all(agentFile("reviewer"));
  writeSkillsPageFile(agentFile("reviewer"), "---\ndescription: Reviews code\n---\nReview carefully.\n");
  page->refresh();
  const auto folderTarget = home() / "shared" / "folder.orvaneagent";
  // The file inside makes the target a folder with contents, which must survive the attempt to
  // write over it.
  writeSkillsPageFile(folderTarget / "inside.txt", "kept");
  panel->answer = folderTarget;
  page->exportAgent("reviewer");
  EXPECT_FALSE(v()["errorMessage"].toString().isEmpty());
  EXPECT_EQ(skillsPageFileText(folderTarget / "inside.txt"), "kept");
  // The two entries are reviewer.orvaneagent and folder.orvaneagent; a third would be a leftover
  // of the failed write.
  EXPECT_EQ(std::distance(fs::directory_iterator(home() / "shared"), fs::directory_iterator()), 2)
      << "no temporary file is left beside the target";

  // The same agent now goes to a target that can be written. This replaces the earlier export and
  // follows a failure, so there is a message to clear.
  panel->answer = target;
  page->exportAgent("reviewer");
  EXPECT_EQ(v()["errorMessage"].toString(), "") << "a success clears the message";
  EXPECT_NE(skillsPageFileText(target).find("\"orvane-agent\""), std::string::npos);
}

TEST_F(SkillsPageTest, SwitchingTheActiveProjectReloadsSkillsCommandsAndAgents) {
  // Names just the two places used here, which keeps the built-in skills out and lets the lists be
  // compared as a whole.
  settings.skillSourcesEnabled.set({"Orvane", "Project (.agents)"});
  std::vector<ChatKit::StoredProject> projects;
  std::vector<ChatKit::ChatThread> threads;
  // Each round makes a project folder with one skill, one command and one agent named after it,
  // and a chat that belongs to the project, so a list shows by its names which project it came
  // from.
  for (const std::string name : {"garden", "recipes"}) {
    const auto root = home() / name;
    addSkill(root / ".agents/skills", name + "-skill");
    writeSkillsPageFile(root / ".agents/commands" / (name + "-command.md"), "Do " + name + ".\n");
    writeSkillsPageFile(root / ".agents/agents" / (name + "-agent.md"), "---\ndescription: A\n---\nHelp.\n");
    projects.emplace_back(OrvaneCore::UUID::random(), name, root.string(), std::chrono::system_clock::now());
    ChatKit::ChatThread thread(OrvaneCore::UUID::random(), name, std::chrono::system_clock::now());
    // This link is what makes a project active: the test selects a chat, and the project follows
    // from it.
    thread.projectID = projects.back().id;
    threads.push_back(thread);
  }
  state->chats.projects.set(projects);
  state->chats.threads.set(threads);
  const auto names = [&](const char* list, const char* key) {
    QStringList out;
    for (const auto& row : v()[list].toList()) out << row.toMap()[key].toString();
    return out;
  };
  // No refresh() is called in this test, so the selection alone must reload all three lists.
  state->chats.selectedChatID.set(threads[0].id);
  EXPECT_EQ(names("skills", "name"), QStringList{"garden-skill"});
  EXPECT_EQ(names("commands", "title"), QStringList{"/garden-command"});
  EXPECT_EQ(names("agents", "name"), QStringList{"garden-agent"});
  // Each list must hold only the second project's entry, so the first project's items are replaced
  // and not added to.
  state->chats.selectedChatID.set(threads[1].id);
  EXPECT_EQ(names("skills", "name"), QStringList{"recipes-skill"});
  EXPECT_EQ(names("commands", "title"), QStringList{"/recipes-command"});
  EXPECT_EQ(names("agents", "name"), QStringList{"recipes-agent"});
  // Without a selected chat there is no active project, so the project's agents leave the list.
  state->chats.selectedChatID.set(std::nullopt);
  EXPECT_TRUE(names("agents", "name").isEmpty());
}
