// Making agents over a real root state: saves into the application's agents
// folder (in a temporary data folder) read back by the real agent library,
// free names, the templates resource, drafting and the context cost with the
// llama-server stand-in, and the request that opens the editor.
#include <gtest/gtest.h>

#include <AgentKit/agents/AgentFile.hpp>
#include <AgentKit/agents/AgentHistory.hpp>
#include <AgentKit/agents/AgentPersona.hpp>
#include <AgentKit/agents/CustomAgent.hpp>
#include <AgentKit/agents/DefinitionText.hpp>
#include <sys/FileUtil.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/agent/AgentEditing.hpp>

#include "ChatFlowFixture.hpp"
#include "ScriptedFilePanel.hpp"

namespace {

using namespace chatflowtest;
using AgentKit::AgentDraft;
using AgentKit::CustomAgent;
using Orvane::AgentEditorError;
using Orvane::EditedAgent;

// Being the first base of EditorFixture, this sets the variable before ChatFlowFixture is built
// and before the agents path is worked out. Destruction runs the other way round, so the flows are
// gone by the time the variable is unset and the folder is removed.
struct EditorDataFolder {
  TestSupport::TempDirectory root;
  EditorDataFolder() { ::setenv("XDG_DATA_HOME", (root.path() / "data").c_str(), 1); }
  ~EditorDataFolder() { ::unsetenv("XDG_DATA_HOME"); }
};

struct EditorFixture : EditorDataFolder, ChatFlowFixture {
  std::shared_ptr<filepaneltest::ScriptedFilePanel> panel = std::make_shared<filepaneltest::ScriptedFilePanel>();
  fs::path home = folder.path() / "home";
  // Computed from XDG_DATA_HOME during member initialisation, so it lands in the temporary folder
  // only because the base above has already set the variable.
  fs::path agents = AgentKit::CustomAgentLibrary::defaultUserURL();

  EditorFixture() {
    fs::create_directories(home);
    fs::create_directories(agents);
    state->homeFolder = home;
    state->filePanel = panel;
  }
  // The name goes in untouched, with its capitals and spaces, so that normalising is left to the
  // save under test.
  static AgentDraft draft(const std::string& name, const std::string& instructions = "Take notes.") {
    AgentDraft d;
    d.name = name;
    d.description = "A helper.";
    d.instructions = instructions;
    return d;
  }
  // A null editing pointer means a new agent. Otherwise it points to the agent as it was loaded
  // before the edit, which is how the save tells an edit or a rename from a clash of names.
  fs::path save(const AgentDraft& d, const CustomAgent* editing = nullptr) {
    return state->flows().agent.saveAgent(d, editing, "", nullptr, agents);
  }
  // Reads the agent back from disk through the library and dereferences the result unchecked, so
  // the name must belong to an agent that is already saved.
  CustomAgent agent(const std::string& name) const { return *state->flows().agent.editorAgentLibrary().agent(name); }
  std::string text(const std::string& name) const {
    return AgentKit::DefinitionText::readTextFile(agents / (name + ".md")).value_or("<none>");
  }
  // Turns the outcome into text so that cases can be compared in one line. Only AgentEditorError
  // is caught, so another exception fails the test. "<saved>" means that the file was really
  // written and stays there for the following steps.
  std::string refusal(const AgentDraft& d, const CustomAgent* editing = nullptr) {
    try {
      save(d, editing);
    } catch (const AgentEditorError& e) {
      return e.what();
    }
    return "<saved>";
  }
};

const std::string badName = "Use a name of lowercase letters, digits, - and _ (at most 40), like “note-taker”.";

TEST(AgentEditor, NamesAreNormalisedAndChecked) {
  EditorFixture f;
  const fs::path file = f.save(EditorFixture::draft(" Note-Taker "));
  EXPECT_EQ(file, f.agents / "note-taker.md");
  const auto saved = f.agent("note-taker");
  EXPECT_EQ(saved.name(), "note-taker");
  EXPECT_EQ(saved.instructions(), "Take notes.");
  EXPECT_EQ(saved.description(), "A helper.");

  // "Off" and "off  " are refused like "OFF", so the reserved word is compared after trimming and
  // lowercasing. The 41 letters are one over the limit, and a leading - or _ is refused although
  // both may stand further in.
  for (const std::string& name :
       std::vector<std::string>{"OFF", "Off", "off  ", "-lead", "_lead", std::string(41, 'a'), "", "   ", "two words"})
    EXPECT_EQ(f.refusal(EditorFixture::draft(name)), badName) << name;
  // Four characters plus 36 make exactly 40, the longest name accepted, and the prefix shows a
  // digit, _ and - inside a name.
  const std::string forty = "a1_-" + std::string(36, 'z');
  EXPECT_EQ(f.refusal(EditorFixture::draft(forty)), "<saved>");
  // The name is valid here, so the refusal can only come from the instructions, which count as
  // missing when they are nothing but white space.
  EXPECT_EQ(f.refusal(EditorFixture::draft("blank", " \n\t \n")), "Write the agent's instructions first.");
}

TEST(AgentEditor, NewAgentsNeverOverwriteAndEditsKeepOneVersion) {
  EditorFixture f;
  f.save(EditorFixture::draft("writer", "First."));
  const std::string first = f.text("writer");
  // No editing pointer is passed, so this is a new agent with a taken name, and the file must keep
  // its text.
  EXPECT_EQ(f.refusal(EditorFixture::draft("writer", "Other.")), "There is already an agent called “writer”.");
  EXPECT_EQ(f.text("writer"), first);

  // Saved under its own name: replaced in place, the old text one version.
  auto writer = f.agent("writer");
  // Read after the first save, so the counts below cover the later saves alone: +1 after the edit,
  // +2 after the unchanged save.
  const auto revision = f.state->agents.skillRevision();
  f.save(EditorFixture::draft("writer", "Second."), &writer);
  EXPECT_EQ(f.agent("writer").instructions(), "Second.");
  auto versions = AgentKit::AgentHistory::versions(f.agents / "writer.md");
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_EQ(AgentKit::DefinitionText::readTextFile(versions[0].url), first);
  EXPECT_EQ(f.state->agents.skillRevision(), revision + 1);

  // The same text again: nothing written, no version, the lists still reload.
  writer = f.agent("writer");
  // The draft made from the loaded agent must produce the same file text again. If that round trip
  // changed a byte, a second version would appear in the history.
  f.save(writer.draft(), &writer);
  EXPECT_EQ(AgentKit::AgentHistory::versions(f.agents / "writer.md").size(), 1u);
  EXPECT_EQ(f.state->agents.skillRevision(), revision + 2);

  // Renamed onto a taken name: refused, both files kept.
  f.save(EditorFixture::draft("editor"));
  // Editing “writer” allows its own name but not that of another agent. The clash has to be found
  // before the old file is removed, or a refused rename would lose the agent.
  EXPECT_EQ(f.refusal(EditorFixture::draft("editor"), &writer), "There is already an agent called “editor”.");
  EXPECT_TRUE(fs::exists(f.agents / "writer.md"));
}

TEST(AgentEditor, ARenameWritesTheNewFileAndRemovesTheOld) {
  EditorFixture f;
  f.save(EditorFixture::draft("writer", "Write.\n"));
  // Replaces the saved file by hand to bring in a key that AgentDraft has no field for. The agent
  // is loaded after this, so the rename starts from the edited file.
  sys::writeFileAtomically(f.agents / "writer.md", "---\ndescription: Mine.\ncolour: teal\n---\nWrite.\n");
  const auto writer = f.agent("writer");
  f.save(EditorFixture::draft("author", "Write more."), &writer);
  EXPECT_FALSE(fs::exists(f.agents / "writer.md"));
  // Keys the draft does not know survive from the old file.
  EXPECT_EQ(AgentKit::AgentFile(f.text("author")).string("colour"), "teal");
  EXPECT_EQ(f.agent("author").instructions(), "Write more.");

  // The old file already gone: the save still succeeds.
  const auto author = f.agent("author");
  // The agent object was loaded before the removal and still refers to the deleted file, so the
  // rename finds nothing to carry over or to remove.
  fs::remove(f.agents / "author.md");
  EXPECT_EQ(f.save(EditorFixture::draft("poet"), &author), f.agents / "poet.md");
  EXPECT_TRUE(fs::exists(f.agents / "poet.md"));
}

TEST(AgentEditor, TheFileLimitCountsUTF8Bytes) {
  EditorFixture f;
  // Instructions sized so that the whole file text is exactly the limit.
  AgentDraft probe = EditorFixture::draft("big", "x");
  // The draft has one byte of instructions, so taking 1 off the size leaves the bytes that the
  // rest of the file needs.
  const std::size_t overhead = probe.fileText("").size() - 1;
  // “é” takes two bytes in UTF-8. With it, the text one byte too long has exactly as many
  // characters as the limit has bytes, so a limit counted in characters would wrongly let it
  // through.
  for (const std::string& unit : {std::string("a"), std::string("é")}) {
    AgentDraft fits = EditorFixture::draft("big", "");
    // The filler leaves room for the last unit: (limit - overhead - unit) + unit + overhead is
    // exactly the limit, for one byte or two.
    fits.instructions = std::string(Orvane::maxAgentFileBytes - overhead - unit.size(), 'a') + unit;
    ASSERT_EQ(fits.fileText("").size(), Orvane::maxAgentFileBytes) << unit;
    EXPECT_EQ(f.refusal(fits), "<saved>") << unit;
    // Without this the next save would be refused because the name is taken, and the size check
    // would not be reached.
    fs::remove(f.agents / "big.md");
    fits.instructions += "a";
    EXPECT_EQ(f.refusal(fits), "The agent is longer than 64 KB.") << unit;
    EXPECT_FALSE(fs::exists(f.agents / "big.md"));
  }
}

TEST(AgentEditor, FreeNames) {
  const std::string forty(40, 'w');
  // The stem is cut to 37 characters, which leaves room for a suffix of up to three, such as -99,
  // within the 40 allowed. With -2 the name is 39 long.
  const std::string stem(37, 'w');
  const struct {
    std::string name;
    std::vector<std::string> taken;
    std::string expected;
  } cases[] = {
      {"writer", {}, "writer"},
      {"writer", {"writer"}, "writer-2"},
      {"writer", {"writer", "writer-2"}, "writer-3"},
      {"writer", {"writer-2"}, "writer"},
      {forty, {forty}, stem + "-2"},
  };
  for (const auto& c : cases) EXPECT_EQ(Orvane::freeAgentName(c.name, c.taken), c.expected) << c.name;
  std::vector<std::string> all{"x"};
  // Takes x and x-2 to x-99, which uses up the numbers tried. The wanted name then comes back
  // unchanged although it is taken, so a result is not proof of a free name; saving it as a new
  // agent is still refused.
  for (int i = 2; i <= 99; ++i) all.push_back("x-" + std::to_string(i));
  EXPECT_EQ(Orvane::freeAgentName("x", all), "x");

  // Through the state, over the agents on disk.
  EditorFixture f;
  // Each call sees the files saved just before it, so the taken names come from the folder as it
  // is now.
  EXPECT_EQ(f.state->flows().agent.uniqueAgentName("writer"), "writer");
  f.save(EditorFixture::draft("writer"));
  EXPECT_EQ(f.state->flows().agent.uniqueAgentName("writer"), "writer-2");
  f.save(EditorFixture::draft("writer-2"));
  EXPECT_EQ(f.state->flows().agent.uniqueAgentName("writer"), "writer-3");
}

TEST(AgentEditor, AMissingOrMalformedTemplatesFileGivesNone) {
  TestSupport::TempDirectory dir;
  const fs::path file = dir.path() / "agent-templates.json";
  EXPECT_TRUE(Orvane::readAgentTemplates(file).empty());
  EXPECT_TRUE(Orvane::readAgentTemplates(std::nullopt).empty());
  // Broken in two ways, an array that is never closed and a number as the name. The reader answers
  // with an empty list instead of throwing.
  sys::writeFileAtomically(file, "[{\"name\": 3}");
  EXPECT_TRUE(Orvane::readAgentTemplates(file).empty());
  // In the raw string \n stays a backslash and an n, so it reaches the file as a JSON escape and
  // not as a line break, which JSON forbids inside a string.
  sys::writeFileAtomically(file, R"([{"name": "notes", "markdown": "---\ndescription: x\n---\nNotes.\n"}])");
  ASSERT_EQ(Orvane::readAgentTemplates(file).size(), 1u);
  EXPECT_EQ(Orvane::readAgentTemplates(file)[0].name, "notes");
}

TEST(AgentEditor, TheContextCostWithoutAModelOrOnDeviceIsEstimated) {
  EditorFixture f;
  const auto persona = EditorFixture::draft("writer").persona();
  // With no model loaded the budget is measured against a context of 16384 tokens, and both parts
  // still get an estimate above zero.
  auto cost = f.value(f.state->flows().agent.promptBudget(persona));
  EXPECT_EQ(cost.contextLength, 16384);
  EXPECT_FALSE(cost.exact);
  EXPECT_GT(cost.budget.systemTokens, 0);
  EXPECT_GT(cost.budget.toolTokens, 0);

  // The on-device model supplies its own context length, but its tokens are still estimated, so
  // exact stays false.
  f.state->models.loadedModels.set({EngineKit::LoadedModel::appleFoundation(8192)});
  cost = f.value(f.state->flows().agent.promptBudget(persona));
  EXPECT_EQ(cost.contextLength, 8192);
  EXPECT_FALSE(cost.exact);
}

TEST(AgentEditor, TheContextCostCountsWithTheEngineAndEstimatesAFailedCount) {
  EditorFixture f;
  const auto persona = EditorFixture::draft("writer").persona();
  f.useStandIn({}, 6000);
  // The stand-in counts one token a byte.
  const auto counted = f.value(f.state->flows().agent.promptBudget(persona));
  EXPECT_TRUE(counted.exact);
  EXPECT_EQ(counted.contextLength, 6000);
  EXPECT_EQ(counted.budget.skillsTokens, 0);
  // No skills: only the system and tools texts were sent, without special tokens.
  const auto sent = f.standIn->requestBodies("/tokenize");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].at("add_special"), false);
  // At one token a byte, the size of the second request's text must equal the tools count. This
  // also fixes the order of the requests, system first and tools second, which the queued answers
  // below depend on.
  EXPECT_EQ(static_cast<std::int64_t>(sent[1].at("content").get<std::string>().size()), counted.budget.toolTokens);

  // The system text gets three tokens and the tools text an error. The good count is kept, the
  // failed one is estimated at four bytes a token rounded up (401 bytes would give 404 / 4 = 101),
  // and one estimate is enough to make the whole result inexact.
  f.standIn->enqueue({{{"route", "/tokenize"}, {"status", 200}, {"body", R"({"tokens": [1, 2, 3]})"}},
                      {{"route", "/tokenize"}, {"status", 500}, {"body", R"({"error": "no"})"}}});
  const auto failed = f.value(f.state->flows().agent.promptBudget(persona));
  EXPECT_FALSE(failed.exact);
  EXPECT_EQ(failed.budget.systemTokens, 3);
  EXPECT_EQ(failed.budget.toolTokens, (counted.budget.toolTokens + 3) / 4);
}

TEST(AgentEditor, DraftingNeedsAModelAndGetsAFreeName) {
  EditorFixture f;
  const auto refusal = [&](std::string description) {
    try {
      f.value(f.state->flows().agent.draftAgent(std::move(description)));
    } catch (const AgentEditorError& e) {
      return std::string(e.what());
    }
    return std::string("<drafted>");
  };
  // The description is empty too, yet the message is about the model, so the model is checked
  // first.
  EXPECT_EQ(refusal(""), "Load a model to draft an agent, or start from a blank one.");

  f.useStandIn({});
  EXPECT_EQ(refusal(" \n "), "Describe the agent first.");

  f.save(EditorFixture::draft("trip-planner"));
  const std::string reply =
      R"({"name": "trip-planner", "description": "Plans trips.", "avatar": "🧳", )"
      R"("instructions": "You are a trip planner.\nNot for: booking.", "abilities": ["web"], "starters": ["Plan Rome"]})";
  // The first 20 bytes end inside the name, after "trip-plann", and a reasoning piece comes before
  // the rest. The reply parses only if the content pieces are joined and the reasoning is kept out
  // of them.
  f.standIn->enqueue({TestSupport::FakeLlamaServer::streamed(
      {{{"content", reply.substr(0, 20)}}, {{"reasoning", "thinking"}}, {{"content", reply.substr(20)}}})});
  const auto drafted = f.value(f.state->flows().agent.draftAgent("Plans my trips"));
  EXPECT_EQ(drafted.name, "trip-planner-2");
  EXPECT_EQ(drafted.description, "Plans trips.");
  EXPECT_EQ(drafted.options.starters, std::vector<std::string>{"Plan Rome"});
  const auto asked = f.standIn->requestBodies();
  // One request in all: the blank description was refused before anything was sent to the engine.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].at("temperature"), 0.3);
}

TEST(AgentEditor, AnAgentWithoutAProjectOnlySetsTheNotice) {
  EditorFixture f;
  // The file names a folder that is never created under the fixture's home, so the agent counts as
  // having none. The start must then leave no session and no project behind, just the notice.
  sys::writeFileAtomically(f.agents / "notes.md",
                           "---\ndescription: x\nfolder: ~/Gone\nfolder_read_only: yes\n---\nTake notes.\n");
  f.run(f.state->flows().chat.startChat(f.agent("notes")));
  EXPECT_EQ(f.state->agents.agentNotice(), "Add a project folder first, or give “notes” a folder.");
  EXPECT_TRUE(f.state->agents.agents().empty());
  EXPECT_TRUE(f.state->chats.projects().empty());
}

TEST(EditedAgent, IdentitiesTellRequestsApart) {
  EditorFixture f;
  f.save(EditorFixture::draft("writer"));
  const auto existing = EditedAgent::existing(f.agent("writer"));
  EXPECT_EQ(existing.id(), (f.agents / "writer.md").string());
  // The length is given because a plain C string would end at the leading zero byte and compare as
  // empty.
  EXPECT_EQ(EditedAgent::blank().id(), std::string("\0new", 4));
  const auto one = EditedAgent::drafted(EditorFixture::draft("writer"), "base");
  const auto two = EditedAgent::drafted(EditorFixture::draft("writer", "Other."));
  EXPECT_EQ(one.id(), std::string("\0drafted-writer", 15));
  // A draft's identity comes from its name alone, so neither other instructions nor a base text
  // changes it. The leading zero byte cannot occur in a file path, which keeps these identities
  // apart from those of existing agents.
  EXPECT_EQ(one.id(), two.id());
  EXPECT_NE(one.id(), existing.id());
  EXPECT_EQ(one.id().front(), '\0');
}

}  // namespace
