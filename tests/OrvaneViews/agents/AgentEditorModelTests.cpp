// The agent editor over a real root state whose agents folder is a temporary
// folder: what a new, drafted and existing agent start with, the enabling
// rules by source, the abilities and their caption, the model choices, the
// folder forms, starters, earlier versions with compare and restore, the
// context-cost chip and its estimate, and saving.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QSignalSpy>

#include <AgentKit/agents/AgentFile.hpp>
#include <AgentKit/agents/AgentHistory.hpp>
#include <AgentKit/agents/AgentPersona.hpp>
#include <AgentKit/agents/CustomAgent.hpp>
#include <AgentKit/agents/DefinitionText.hpp>
#include <StorageKit/LocalModel.hpp>
#include <conc/Clock.hpp>
#include <conc/Continuation.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/FileUtil.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/agents/AgentEditorModel.hpp>
#include <Orvane/Views/agents/AgentEditorRules.hpp>

#include "../Orvane/ScriptedFilePanel.hpp"
#include "ViewsTestEnvironment.hpp"

namespace {

namespace fs = std::filesystem;
using AgentKit::AgentAbility;
using AgentKit::AgentDraft;
using AgentKit::AgentMemoryMode;
using AgentKit::CustomAgent;
using EditorSource = AgentKit::CustomCommand::Source;
using Orvane::AgentContextCost;
using Orvane::EditedAgent;
using OrvaneViews::AgentEditorModel;
namespace EditorRules = OrvaneViews::AgentEditorRules;

// Fills only the system part of the budget. A test that needs tools or memory adds them to the
// returned cost, and the parts are then summed: 999 system and 1234 tool tokens make the 2233 in
// the chip test.
AgentContextCost editorCost(std::int64_t system, std::int64_t context, bool exact = true) {
  AgentContextCost cost;
  cost.budget.systemTokens = system;
  cost.contextLength = context;
  cost.exact = exact;
  return cost;
}

// Gives each test a root state on an executor and a clock that the test turns by hand, so nothing
// queued runs until runUntilIdle and no wait ends until the clock is advanced. Editors made here
// report through the fixture: a started estimate adds its persona to personas and its unanswered
// resumer to estimates, and a file to open is added to opened.
class AgentEditorTest : public ViewsTest::FreshHome {
 protected:
  // The state is built in the body because it needs the four members declared before it. The home
  // folder and file panel are set before an editor exists, so no editor sees the state without
  // them.
  AgentEditorTest() {
    state = makeRootState(defaults, settings, main, clock);
    fs::create_directories(agents);
    state->homeFolder = home();
    state->filePanel = panel;
  }
  // The test's editors are gone by now, but their estimates may still be waiting. The first run
  // lets queued work reach its wait, the loop answers with an empty cost, and the last run
  // finishes the resumed tasks while the state, clock and executor still exist.
  ~AgentEditorTest() override {
    main.runUntilIdle();
    for (auto& pending : estimates) pending.resume(AgentContextCost{});
    main.runUntilIdle();
  }

  // An editor whose estimates wait until the test answers them.
  std::unique_ptr<AgentEditorModel> editor(EditedAgent edited) {
    // The callbacks capture the fixture, which outlives any editor a test holds in a local
    // variable.
    return std::make_unique<AgentEditorModel>(
        *state, state->flows().agent, std::move(edited), agents,
        [this](AgentKit::AgentPersona persona) -> conc::Task<AgentContextCost> {
          // Recorded before the wait, so personas[i] is the draft that estimates[i] will answer,
          // and the size of either vector counts the estimates started.
          personas.push_back(persona);
          co_return co_await conc::withContinuation<AgentContextCost>(
              [this](conc::Resumer<AgentContextCost> resumer) { estimates.push_back(std::move(resumer)); });
        },
        [this](const fs::path& file) { opened.push_back(file); });
  }
  // An agent file in the agents folder, as the library reads it.
  CustomAgent write(const std::string& name, const std::string& text) {
    // The text must be a readable agent file, because the library's answer is dereferenced without
    // a check. Going through the library gives the agent the same parsed form and file path that
    // the app would see.
    sys::writeFileAtomically(agents / (name + ".md"), text);
    return *state->flows().agent.editorAgentLibrary().agent(name);
  }
  // Only the source differs between the agents made here. The file need not exist: the editor
  // rules are decided from the source, and the path only lends its file name to the subtitle.
  static CustomAgent fromSource(EditorSource source) {
    return CustomAgent("helper", "", "Help.", std::nullopt, std::nullopt, {}, std::nullopt, false, {}, source,
                       "/nowhere/helper.md");
  }
  static StorageKit::LocalModel libraryModel(std::string name, bool coding, bool tools, bool embeddings = false) {
    StorageKit::LocalModel model;
    // The id is set from the name before the name is moved into displayName; the other order would
    // read a moved-from string.
    model.id = name;
    model.displayName = std::move(name);
    model.capabilities.coding = coding;
    model.capabilities.toolCalling = tools;
    model.capabilities.embeddings = embeddings;
    return model;
  }
  void advance(int milliseconds) {
    // Runs queued work first so that a pause begun by an edit is already waiting on the clock when
    // it moves. Without this the pause would start from the later time, and the millisecond counts
    // in the tests would be off.
    main.runUntilIdle();
    clock.advance(std::chrono::milliseconds(milliseconds));
    main.runUntilIdle();
  }

  // The order of these members matters: settings is built on defaults, and state is made from
  // defaults, settings, main and clock. Destruction goes the other way, so the fixture lets go of
  // the state before the things it was built from.
  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::AppState> state;
  // Shared with the state, so a test can queue folder answers and read back the options that each
  // open request carried.
  std::shared_ptr<filepaneltest::ScriptedFilePanel> panel = std::make_shared<filepaneltest::ScriptedFilePanel>();
  // Asked for after the base class has been constructed, since member initialisers run after the
  // base constructor.
  fs::path agents = AgentKit::CustomAgentLibrary::defaultUserURL();
  std::vector<AgentKit::AgentPersona> personas;
  std::vector<conc::Resumer<AgentContextCost>> estimates;
  std::vector<fs::path> opened;
};

// Saving a new agent needs both a name and instructions that hold more than white space; taking
// either away disables it again.
TEST_F(AgentEditorTest, ANewAgentStartsBlankAndCreatesOnceNamedAndInstructed) {
  auto e = editor(EditedAgent::blank());
  EXPECT_EQ(e->title(), "New Agent");
  EXPECT_EQ(e->subtitle(), "Saved to Orvane's agents folder");
  EXPECT_TRUE(e->nameEnabled());
  EXPECT_TRUE(e->chooseEnabled());
  EXPECT_FALSE(e->folderSet());
  EXPECT_EQ(e->folderText(), "The session's folder");
  EXPECT_FALSE(e->showsVersions());
  EXPECT_FALSE(e->showsOpenInEditor());
  EXPECT_EQ(e->saveTitle(), "Create");
  EXPECT_EQ(e->draft(), AgentDraft());
  EXPECT_FALSE(e->saveEnabled());

  e->setName("writer");
  e->setInstructions(" \n\t\n ");
  EXPECT_FALSE(e->saveEnabled());
  e->setInstructions("Write.");
  EXPECT_TRUE(e->saveEnabled());
  e->setName("");
  EXPECT_FALSE(e->saveEnabled());

  // A drafted agent already has its name, and is still new.
  AgentDraft drafted;
  drafted.name = "trip-planner";
  drafted.instructions = "Plan trips.";
  // An empty base and no package are what an agent drafted from a description carries, as opposed
  // to one from a template or a shared file.
  auto d = editor(EditedAgent::drafted(drafted, "", std::nullopt));
  EXPECT_EQ(d->title(), "New Agent");
  EXPECT_EQ(d->saveTitle(), "Create");
  EXPECT_EQ(d->name(), "trip-planner");
  // The saved side stays blank although the draft is filled in, which is why the draft counts as
  // unsaved from the start.
  EXPECT_EQ(d->saved(), AgentDraft());
  EXPECT_TRUE(d->saveEnabled());
}

// Of the two project sources, neither lets the folder change, and only the .claude one lets the
// name change. The two user sources allow both.
TEST_F(AgentEditorTest, TheSourceDecidesWhetherTheNameAndFolderCanChange) {
  struct Case {
    EditorSource source;
    bool name, choose;
    const char* label;
  };
  for (const auto& c : {Case{EditorSource::project, false, false, "Project (.agents)"},
                        Case{EditorSource::projectClaude, true, false, "Project (.claude)"},
                        Case{EditorSource::user, true, true, "Orvane"},
                        Case{EditorSource::claudeUser, true, true, "Claude (~/.claude)"}}) {
    auto e = editor(EditedAgent::existing(fromSource(c.source)));
    EXPECT_EQ(e->nameEnabled(), c.name) << c.label;
    EXPECT_EQ(e->chooseEnabled(), c.choose) << c.label;
    // The label doubles as the expected start of the subtitle, so the user source gives "Orvane ·
    // helper.md".
    EXPECT_EQ(e->subtitle(), QString(c.label) + " · helper.md");
    EXPECT_EQ(e->saveTitle(), "Save");
    EXPECT_TRUE(e->showsOpenInEditor());
  }
}

TEST_F(AgentEditorTest, TheAbilitiesCaptionSummarisesTheToolsLine) {
  // The start has no colon because the tools summary brings its own, as in ": all".
  const std::string start = "File tools, git and skills follow the `tools:` line";
  const std::string end = ". Calculator, questions, and checklist are off until you turn them on.";
  AgentDraft d;
  EXPECT_EQ(EditorRules::abilitiesCaption(d), start + ": all" + end);
  // An empty tools list is not the same as an unset one: unset means every tool and reads ": all",
  // while empty reads ": none".
  d.tools = std::vector<std::string>{};
  EXPECT_EQ(EditorRules::toolsSummary(d), ": none");
  d.tools = std::vector<std::string>{"read_file", "grep"};
  EXPECT_EQ(EditorRules::toolsSummary(d), ": read_file, grep");
  // Read only adds a clause after the names and leaves the list itself as written, so the caption
  // still names tools that the clause then rules out.
  d.options.folderReadOnly = true;
  EXPECT_EQ(EditorRules::abilitiesCaption(d),
            start + ": read_file, grep, without the ones that change files (read only is on)" + end);
}

TEST_F(AgentEditorTest, AbilitySwitchesStoreTheWholeSetAndMemoryFollowsItsMode) {
  auto e = editor(EditedAgent::blank());
  std::vector<std::string> on;
  for (const auto& row : e->abilities())
    if (row.toMap()["on"].toBool()) on.push_back(row.toMap()["key"].toString().toStdString());
  // Six of the nine rows start switched on. The order is that of the rows, not of the stored set.
  EXPECT_EQ(on, (std::vector<std::string>{"web", "memory", "documents", "code", "tasks", "subagents"}));
  EXPECT_EQ(e->abilities().size(), 9);
  EXPECT_EQ(e->abilities()[2].toMap()["title"].toString(), "Documents (PDF, Word, Excel)");

  // The first switch writes out the complete set, not just the change. The nine members are the
  // six shown on above, the calculator, and knowledge and mcp, which belong to the defaults though
  // no row showed them on. Storing the calculator alone would turn the others off.
  e->setAbility("calculator", true);
  EXPECT_EQ(e->draft().options.abilities,
            (std::set<AgentAbility>{AgentAbility::web, AgentAbility::memory, AgentAbility::knowledge,
                                    AgentAbility::documents, AgentAbility::code, AgentAbility::tasks,
                                    AgentAbility::subagents, AgentAbility::mcp, AgentAbility::calculator}));

  // "No memory" leaves the set alone but shows the switch off; on again is "on".
  e->setMemoryMode(1);
  EXPECT_TRUE(e->draft().options.abilities->contains(AgentAbility::memory));
  // The switch is read from the set and the mode together, so memory can be in the set and still
  // show as off.
  EXPECT_FALSE(EditorRules::abilityIsOn(e->draft(), AgentAbility::memory));
  e->setAbility("memory", true);
  EXPECT_EQ(e->draft().options.memory, AgentMemoryMode::on);
  // Its own memories: off and on again gives shared ones.
  e->setMemoryMode(2);
  e->setAbility("memory", false);
  // Turning the switch off changes both places, the mode and the set, whereas choosing "No memory"
  // changed the mode alone.
  EXPECT_EQ(e->draft().options.memory, AgentMemoryMode::off);
  EXPECT_FALSE(e->draft().options.abilities->contains(AgentAbility::memory));
  e->setAbility("memory", true);
  EXPECT_EQ(e->draft().options.memory, AgentMemoryMode::on);
  // The numbers given to setMemoryMode are positions in this list: 1 is "No memory" and 2 is "Its
  // own memories".
  EXPECT_EQ(e->memoryChoices(), (QStringList{"Shared memories", "No memory", "Its own memories"}));
  // The notice follows the memory setting while the editor shows.
  settings.memoryEnabled.set(false);
  // One editor answers both reads, so the notice comes from the live setting and not from a value
  // taken when the editor was made.
  EXPECT_TRUE(e->showsMemoryNotice());
  settings.memoryEnabled.set(true);
  EXPECT_FALSE(e->showsMemoryNotice());
}

TEST_F(AgentEditorTest, ModelChoicesFollowTheLibraryTheModeAndTheDraft) {
  // One model for each rule: coding or tool calling is enough to be offered in the starting mode,
  // Chatty has neither and waits for power mode, and Embed is left out in both modes because
  // embeddings outweigh its other two abilities.
  state->models.libraryModels.set({libraryModel("Coder", true, false), libraryModel("Chatty", false, false),
                                   libraryModel("Tooly", false, true), libraryModel("Embed", true, true, true)});
  auto e = editor(EditedAgent::blank());
  EXPECT_EQ(e->modelChoices(), (QStringList{"Coder", "Tooly"}));
  settings.mode.set(Orvane::AppMode::power);
  EXPECT_EQ(e->modelChoices(), (QStringList{"Coder", "Chatty", "Tooly"}));

  // Models outside the library come after it, each once.
  e->setModel("Gone");
  // Coder is already listed from the library, so naming it as the helper adds no row. Only Gone is
  // appended, which makes four.
  e->setHelperModel("Coder");
  EXPECT_EQ(e->modelChoices(), (QStringList{"Coder", "Chatty", "Tooly", "Gone"}));
  EXPECT_TRUE(e->lockEnabled());
  e->setLockModel(true);
  // "The model you have loaded": no model, the lock kept but not switchable.
  e->setModel("");
  // The empty string stands for no choice and is stored as no value, not as a model with an empty
  // name.
  EXPECT_EQ(e->draft().model, std::nullopt);
  EXPECT_FALSE(e->lockEnabled());
  EXPECT_TRUE(e->draft().options.lockModel);
  e->setHelperModel("");
  EXPECT_EQ(e->draft().options.helperModel, std::nullopt);
}

// The home is matched by whole path components. A sibling whose name merely begins like the home,
// such as /tmp/h2/x beside /tmp/h, stays absolute, and a trailing slash is dropped.
TEST_F(AgentEditorTest, ChosenFoldersAreWrittenWithTheHomeAsATilde) {
  const fs::path h = home();
  for (const auto& [chosen, written] :
       std::vector<std::pair<fs::path, std::string>>{{h, "~"},
                                                     {h / "x" / "y", "~/x/y"},
                                                     {h.string() + "/x/", "~/x"},
                                                     {"/opt/x", "/opt/x"},
                                                     {"/", "/"},
                                                     {h.string() + "2/x", h.string() + "2/x"}})
    EXPECT_EQ(EditorRules::folderSetting(chosen, h), written) << chosen;

  auto e = editor(EditedAgent::blank());
  // The scripted panel has one answer queued, so the first request picks Notes and the second
  // finds nothing and counts as cancelled.
  panel->openAnswers.push_back({h / "Notes"});
  e->chooseFolder();
  ASSERT_EQ(panel->opens.size(), 1u);
  EXPECT_FALSE(panel->opens[0].canChooseFiles);
  EXPECT_TRUE(panel->opens[0].canChooseFolders);
  EXPECT_EQ(panel->opens[0].prompt, "Choose");
  EXPECT_EQ(e->folderText(), "~/Notes");
  EXPECT_TRUE(e->folderSet());
  e->chooseFolder();  // cancelled
  // A cancelled panel keeps the folder chosen before; only clearFolder removes it.
  EXPECT_EQ(e->draft().options.folder, "~/Notes");
  e->clearFolder();
  EXPECT_FALSE(e->folderSet());
}

// The text is kept as typed, leading space included, but an emptied field becomes no value. An
// empty string would differ from the unset avatar of a blank draft and so look like a change.
TEST_F(AgentEditorTest, AnAvatarTypedThenDeletedIsNone) {
  auto e = editor(EditedAgent::blank());
  e->setAvatar(" 📝");
  EXPECT_EQ(e->draft().options.avatar, " 📝");
  e->setAvatar("");
  EXPECT_EQ(e->draft().options.avatar, std::nullopt);
}

// Whether there is something to save is decided by comparing the draft with the saved one, not by
// remembering that an edit took place, so typing the old description back disables the button.
TEST_F(AgentEditorTest, SaveIsEnabledOnlyWhileAnExistingAgentDiffers) {
  auto e = editor(EditedAgent::existing(write("writer", "---\ndescription: Writes.\n---\nWrite.\n")));
  EXPECT_EQ(e->title(), "writer");
  EXPECT_EQ(e->draft(), e->saved());
  EXPECT_FALSE(e->saveEnabled());
  e->setDescription("Writes!");
  EXPECT_TRUE(e->saveEnabled());
  e->setDescription("Writes.");
  EXPECT_FALSE(e->saveEnabled());
  e->openInEditor();
  EXPECT_EQ(opened, (std::vector<fs::path>{agents / "writer.md"}));
}

TEST_F(AgentEditorTest, StartersAddTrimmedUpToEightAndLongerListsStayWhole) {
  auto e = editor(EditedAgent::blank());
  e->setNewStarter("  \t ");
  EXPECT_FALSE(e->addEnabled());
  e->addStarter();
  EXPECT_TRUE(e->starters().isEmpty());
  // A refused starter stays in the field, while an accepted one clears it.
  EXPECT_EQ(e->newStarter(), "  \t ");
  // The same text is added eight times, so the limit counts rows and not distinct starters.
  for (int i = 0; i < 8; ++i) {
    e->setNewStarter(" Plan my week \n");
    EXPECT_TRUE(e->addEnabled());
    e->addStarter();
  }
  EXPECT_EQ(e->starters().size(), 8);
  EXPECT_EQ(e->starters()[7], "Plan my week");
  EXPECT_EQ(e->newStarter(), "");
  EXPECT_FALSE(e->showsAddRow());
  e->setNewStarter("Ninth");
  // The add row is hidden by now, but the model is called directly and must hold the limit by
  // itself.
  e->addStarter();
  EXPECT_EQ(e->starters().size(), 8);
  // With eight rows the last index is 7, so 8 is one past the end and is ignored.
  e->removeStarter(8);
  EXPECT_EQ(e->starters().size(), 8);
  e->removeStarter(0);
  EXPECT_TRUE(e->showsAddRow());

  // Agent files keep eight starters; a draft handed in with more shows them all.
  AgentDraft many;
  many.name = "many";
  for (int i = 0; i < 10; ++i) many.options.starters.push_back("S" + std::to_string(i));
  auto shown = editor(EditedAgent::drafted(many, "", std::nullopt));
  EXPECT_EQ(shown->starters().size(), 10);
  EXPECT_FALSE(shown->showsAddRow());
  // The same starter twice gives two rows.
  shown->removeStarter(9);
  shown->removeStarter(8);
  shown->removeStarter(7);
  shown->setNewStarter("S0");
  shown->addStarter();
  EXPECT_EQ(shown->starters().count("S0"), 2);
}

// Twelve versions are stored one hour apart. The header counts all twelve, but the list stops at
// ten, newest first, so index 0 is hour 11, index 1 is hour 10 and the last entry is hour 2.
TEST_F(AgentEditorTest, VersionsListTheNewestTenComparedAndRestoredUnderTheShownName) {
  const auto writer = write("writer", "---\ndescription: Now.\n---\nThe current text.\n");
  const fs::path history = AgentKit::AgentHistory::folder(writer.fileURL());
  fs::create_directories(history);
  // A fixed day keeps the file stamps the same on each run.
  const auto start = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1);
  for (int i = 0; i < 12; ++i)
    sys::writeFileAtomically(
        history / (AgentKit::AgentHistory::stamp(start + std::chrono::hours(i)) + ".md"),
        "---\ndescription: Version " + std::to_string(i) + ".\n---\nOld text " + std::to_string(i) + ".\n");

  EXPECT_FALSE(editor(EditedAgent::existing(write("fresh", "Fresh.\n")))->showsVersions());
  auto e = editor(EditedAgent::existing(writer));
  ASSERT_TRUE(e->showsVersions());
  EXPECT_EQ(e->versionsHeader(), "Earlier versions (12)");
  const auto dates = e->versionDates();
  ASSERT_EQ(dates.size(), 10);
  EXPECT_EQ(dates[0], OrvaneViews::agentVersionDateText(start + std::chrono::hours(11)));
  // These two versions are an hour apart on the same day, so the shown text must carry the time as
  // well as the date.
  EXPECT_NE(dates[0], dates[1]);

  e->compare(0);
  ASSERT_TRUE(e->comparing());
  EXPECT_EQ(e->compareTitle(), "Changes since " + dates[0]);
  QStringList rows;
  for (const auto& row : e->compareRows()) rows.push_back(row.toMap()["text"].toString());
  // Lines only in the earlier version are marked with a minus, and lines only in the current text
  // with a plus.
  EXPECT_TRUE(rows.contains("- Old text 11.")) << rows.join("|").toStdString();
  EXPECT_TRUE(rows.contains("+ The current text.")) << rows.join("|").toStdString();
  e->closeCompare();
  EXPECT_FALSE(e->comparing());

  e->setName("renamed");
  // Index 1 is the version of hour 10. Its description and instructions come back, but the name
  // typed just before is kept.
  e->restore(1);
  EXPECT_EQ(e->name(), "renamed");
  EXPECT_EQ(e->draft().instructions, "Old text 10.");
  EXPECT_EQ(e->draft().description, "Version 10.");
  EXPECT_TRUE(e->saveEnabled());
  // Restoring changes only the draft. The file keeps its current text until the user saves.
  EXPECT_EQ(AgentKit::DefinitionText::readTextFile(writer.fileURL()),
            "---\ndescription: Now.\n---\nThe current text.\n");
}

TEST_F(AgentEditorTest, TheCostChipNamesItsLevelAndParts) {
  const auto plain = [](std::int64_t n) { return std::to_string(n); };
  struct Case {
    std::int64_t total, context;
    const char* word;
  };
  // The level depends on the share of the context: 14 of 100 is still Low, Medium starts at 15 and
  // High at 35. A context of 0 gives no share to work out and counts as High.
  for (const auto& c : {Case{5, 0, "High"}, Case{14, 100, "Low"}, Case{15, 100, "Medium"}, Case{35, 100, "High"}})
    EXPECT_EQ(EditorRules::costChip(editorCost(c.total, c.context), +plain).title,
              std::string("Context cost: ") + c.word)
        << c.total << " of " << c.context;

  auto cost = editorCost(999, 16384);
  cost.budget.toolTokens = 1234;
  auto chip = EditorRules::costChip(cost, +plain);
  // The total goes through the number format passed in, while the parts use a short form: 1234 is
  // written 1.2k, and 999 stays whole. Memory is not named until it has tokens.
  EXPECT_EQ(chip.tooltip, "2233 tokens of 16384 before you type: instructions 999 · tools 1.2k.");
  EXPECT_EQ(chip.accessible, "Context cost Low, 2233 tokens of 16384");
  // The total rises from 2233 to 2633, which is from about 13.6 to about 16.1 percent of 16384,
  // and so crosses from Low to Medium.
  cost.budget.memoryTokens = 400;
  cost.exact = false;
  chip = EditorRules::costChip(cost, +plain);
  EXPECT_EQ(chip.tooltip, "about 2633 tokens of 16384 before you type: instructions 999 · tools 1.2k · memory 400.");
  EXPECT_EQ(chip.accessible, "Context cost Medium, about 2633 tokens of 16384");
}

// The pause is 300 milliseconds: 299 start nothing, and one more starts the first estimate without
// any edit having been made.
TEST_F(AgentEditorTest, TheCostIsEstimatedAPauseAfterEachChangeAndALateOneIsDropped) {
  auto e = editor(EditedAgent::blank());
  EXPECT_FALSE(e->showsCost());
  advance(299);
  EXPECT_TRUE(personas.empty());
  advance(1);
  ASSERT_EQ(estimates.size(), 1u);
  estimates[0].resume(editorCost(20, 100));
  main.runUntilIdle();
  ASSERT_TRUE(e->showsCost());
  EXPECT_EQ(e->costTitle(), "Context cost: Medium");
  EXPECT_EQ(e->costTint(), QColor(255, 211, 46));

  // Edits within the pause start one estimate, of the last draft.
  e->setName("a");
  advance(200);
  e->setName("ab");
  // This is 500 milliseconds after the first edit but 300 after the second. Had the first edit
  // kept its own pause, a third persona named "a" would be here.
  advance(300);
  ASSERT_EQ(personas.size(), 2u);
  EXPECT_EQ(personas[1].name, "ab");

  // A newer draft is being estimated when the older estimate ends: the older
  // one is dropped and the chip keeps its last cost until the newer arrives.
  e->setName("abc");
  advance(300);
  ASSERT_EQ(estimates.size(), 3u);
  // 90 of 100 would read High, so an unchanged Medium shows that the late answer was not used.
  estimates[1].resume(editorCost(90, 100));
  main.runUntilIdle();
  EXPECT_EQ(e->costTitle(), "Context cost: Medium");
  estimates[2].resume(editorCost(1, 100));
  main.runUntilIdle();
  EXPECT_EQ(e->costTitle(), "Context cost: Low");
}

TEST_F(AgentEditorTest, CreatingWritesTheFileAndAFailureStaysUntilTheNextAttempt) {
  write("writer", "Write.\n");
  auto e = editor(EditedAgent::blank());
  QSignalSpy closed(e.get(), &AgentEditorModel::closed);
  e->setName("writer");
  e->setInstructions("Write better.");
  e->save();
  // The file was written straight to disk, so the clash is found when saving and not while the
  // name is typed. The editor stays open.
  EXPECT_EQ(e->errorMessage(), "There is already an agent called “writer”.");
  EXPECT_EQ(closed.count(), 0);
  e->setName("Better Writer");
  EXPECT_EQ(e->errorMessage(), "There is already an agent called “writer”.");
  e->setName("better-writer");
  // Read just before the save, so the difference of one belongs to this save alone.
  const auto revision = state->agents.skillRevision();
  e->save();
  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(state->agents.skillRevision(), revision + 1);
  EXPECT_EQ(state->flows().agent.editorAgentLibrary().agent("better-writer")->instructions(), "Write better.");

  // An edit saved under its own name keeps the earlier text as a version.
  auto edit = editor(EditedAgent::existing(*state->flows().agent.editorAgentLibrary().agent("better-writer")));
  edit->setInstructions("Write best.");
  edit->save();
  // One version after one creation and one edit: creating the file kept nothing, and the edit kept
  // the text it replaced.
  EXPECT_EQ(AgentKit::AgentHistory::versions(agents / "better-writer.md").size(), 1u);
}

}  // namespace
