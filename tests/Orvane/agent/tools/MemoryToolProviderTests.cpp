/*
 * Runs the agent's memory tools against a real memory store on a test database and checks their
 * answers, their errors and what they leave in the store. Each call goes by tool name and raw JSON
 * text to a small thread pool, and the test waits for its end. The provider asks the fixture
 * through callbacks whether memory is on and tells it about changes, so a test can flip the switch
 * between calls and count the reports. Notes added or removed directly through the database helper
 * or the store bypass that count.
 */
#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <conc/TaskHandle.hpp>
#include <conc/ThreadPool.hpp>

#include <ChatKit/memory/MemoryStore.hpp>
#include <Orvane/agent/tools/MemoryToolProvider.hpp>

#include "../ChatKit/memory/MemoryFixtures.hpp"

using AgentKit::ToolCallError;
using ChatKit::MemoryKind;
using ChatKit::MemoryScope;
using ChatKit::UUID;

namespace {

// The provider comes last because it is built from the store and its callbacks use the members
// above it. The flag and the counter are plain values: a test touches them only between calls,
// after get() has returned. Each test gets a new fixture, so the count starts at 0.
class MemoryTools : public ::testing::Test {
 protected:
  ChatKitTests::MemoryDatabase data;
  std::shared_ptr<ChatKit::MemoryStore> store = std::make_shared<ChatKit::MemoryStore>(data.db);
  conc::ThreadPool pool{2};
  bool memoryOn = true;
  int changes = 0;
  // Its own scope is the agent Coder, with the global scope as an additional one. No embedder is
  // supplied, so the matches in these tests have to come from the texts alone.
  Orvane::MemoryToolProvider tools{
      store,
      MemoryScope::agent("Coder"),
      {MemoryScope::global()},
      [this]() -> conc::Task<bool> { co_return memoryOn; },
      []() -> conc::Task<std::optional<ChatKit::MemoryEmbedder>> { co_return std::nullopt; },
      [this]() -> conc::Task<void> {
        ++changes;
        co_return;
      }};

  std::string run(const std::string& name, const std::string& arguments) {
    return conc::spawn(pool, tools.call(name, arguments)).get();
  }
  // Catches only a tool's own error; another exception goes on and fails the test.
  std::string failure(const std::string& name, const std::string& arguments) {
    try {
      run(name, arguments);
    } catch (const ToolCallError& e) {
      return e.message();
    }
    return "(no failure)";
  }
  // A wrong count is recorded without stopping the test, so an empty store needs a default item
  // here: front() on an empty list is undefined.
  ChatKit::MemoryItem only() {
    auto all = store->items();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? ChatKit::MemoryItem{} : all.front();
  }
};

TEST_F(MemoryTools, MemoryOffHidesAndRefusesEverything) {
  memoryOn = false;
  EXPECT_TRUE(conc::spawn(pool, tools.toolSchemas()).get().empty());
  // The arguments aren't even JSON, yet the answer is about memory being off: the switch is
  // checked before the arguments are parsed.
  for (const char* name : {"remember", "forget", "recall_memory"})
    EXPECT_EQ(failure(name, "not json"), "Memory is off for this session.");
  memoryOn = true;
  auto schemas = conc::spawn(pool, tools.toolSchemas()).get();
  ASSERT_EQ(schemas.size(), 3u);
  std::vector<std::string> names;
  for (const auto& s : schemas) names.push_back(AgentKit::ExternalToolSchema::name(s).value_or(""));
  EXPECT_EQ(names, (std::vector<std::string>{"remember", "forget", "recall_memory"}));
  EXPECT_EQ(failure("remember", "[1]"), "Arguments must be a JSON object.");

  auto descriptor = [&](const std::string& name) { return conc::spawn(pool, tools.descriptor(name)).get(); };
  EXPECT_EQ(descriptor("recall_memory"), AgentKit::ExternalToolDescriptor("recall_memory", "Recall memories", false,
                                                                          AgentKit::ToolClass::read, true, false));
  EXPECT_EQ(descriptor("forget")->displayName, "Forget a memory");
  EXPECT_EQ(descriptor("remember")->toolClass, AgentKit::ToolClass::write);
  EXPECT_FALSE(descriptor("recall"));
}

TEST_F(MemoryTools, RememberKindsTextsAndDuplicates) {
  EXPECT_EQ(failure("remember", R"({"text":" \n\t"})"), "text is required.");
  EXPECT_EQ(failure("remember", R"({"text":5})"), "text is required.");
  // The kind "PROFILE" doesn't fail the call; the note is stored as a fact.
  auto saved = run("remember", R"({"text":"The user writes Rust daily","kind":"PROFILE"})");
  auto note = only();
  EXPECT_EQ(saved, "Saved as " + note.shortID() + ".");
  EXPECT_EQ(note.kind, MemoryKind::fact);
  EXPECT_EQ(note.scope, "agent:Coder");
  EXPECT_FALSE(note.sourceSession);
  EXPECT_EQ(changes, 1);

  // Differs from the saved text only in case and punctuation, so it counts as the same note and no
  // change is reported.
  EXPECT_EQ(run("remember", R"({"text":"the user writes rust, daily!"})"), "Already saved as " + note.shortID() + ".");
  EXPECT_EQ(changes, 1);
  store->remove(note.id);

  // An extracted note with other numbers is updated; a hand-saved one is not.
  auto extracted =
      data.add({.text = "The user is 30 years old", .source = UUID::random(), .scope = MemoryScope::agent("Coder")});
  // 30 became 31 in an otherwise equal text. The note has a source session, so it keeps its id and
  // takes the new text, which counts as a change.
  EXPECT_EQ(run("remember", R"({"text":"The user is 31 years old","kind":"episode"})"),
            "Updated memory " + extracted.shortID() + ".");
  EXPECT_EQ(store->item(extracted.id)->text, "The user is 31 years old");
  EXPECT_EQ(changes, 2);
  store->remove(extracted.id);
  // The same pair of texts, but without a source session: the note stays as it is and the count
  // stays at 2.
  auto byHand = data.add({.text = "The user is 30 years old", .scope = MemoryScope::agent("Coder")});
  EXPECT_EQ(run("remember", R"({"text":"The user is 31 years old"})"), "Already saved as " + byHand.shortID() + ".");
  store->remove(byHand.id);

  // An unknown kind is accepted as well, and the text is cut from 400 to 300 characters.
  run("remember", R"({"text":")" + std::string(400, 'x') + R"(","kind":"nonsense"})");
  EXPECT_EQ(only().text, std::string(300, 'x'));
  EXPECT_EQ(changes, 3);
}

TEST_F(MemoryTools, ForgetByIdsAcrossScopes) {
  auto elsewhere = data.add({.text = "Project only note", .scope = MemoryScope::project(UUID::random())});
  auto upperShort = elsewhere.shortID();
  for (auto& ch : upperShort) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // One that is cut to 7 characters finds nothing: a beginning of the short id isn't enough.
  EXPECT_EQ(failure("forget", R"({"id":")" + upperShort.substr(0, 7) + R"("})"),
            "No memory has the id " + upperShort.substr(0, 7) + ".");
  EXPECT_EQ(failure("forget", R"({"id":""})"), "id is required.");
  // The id is matched without regard to case, and in a project's scope that is not among the
  // provider's own. The answer gives the id in its stored spelling.
  EXPECT_EQ(run("forget", R"({"id":")" + upperShort + R"("})"), "Forgot " + elsewhere.shortID() + ".");
  EXPECT_TRUE(store->items().empty());
  auto second = data.add({.text = "Another note"});
  EXPECT_EQ(run("forget", R"({"id":")" + second.id.uuidString() + R"("})"), "Forgot " + second.shortID() + ".");
  // Two notes were forgotten; the two refused calls reported nothing.
  EXPECT_EQ(changes, 2);
}

TEST_F(MemoryTools, RecallListsNotesAndMarksThemUsed) {
  EXPECT_EQ(run("recall_memory", R"({"query":""})"), "Nothing saved matches.");
  // A name that is none of the three tools is handled as a recall, hence the complaint about the
  // query; the call with "unknown" below relies on this too.
  EXPECT_EQ(failure("some_other_tool", "{}"), "query is required.");
  auto global = data.add({.text = "The user prefers tabs"});
  auto agent = data.add({.text = "The user reviews tabs weekly", .created = 2, .scope = MemoryScope::agent("Coder")});
  data.add({.text = "Other agent tabs", .scope = MemoryScope::agent("Writer")});
  auto answer = run("unknown", R"({"query":"tabs"})");
  EXPECT_NE(answer.find(global.shortID() + ": The user prefers tabs"), std::string::npos) << answer;
  EXPECT_NE(answer.find(agent.shortID() + ": The user reviews tabs weekly"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Other agent"), std::string::npos);
  // Two notes, one line break: one line for each, with no heading and no break at the end.
  EXPECT_EQ(std::count(answer.begin(), answer.end(), '\n'), 1);
  EXPECT_EQ(store->item(global.id)->useCount, 1);
  // The earlier search that found nothing isn't counted, and two notes found together count as one
  // recall. Marking notes as used isn't reported as a change either.
  EXPECT_EQ(store->stats().recalls, 1);
  EXPECT_EQ(changes, 0);
}

}  // namespace
