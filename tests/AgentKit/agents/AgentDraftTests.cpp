/*
 * Pins how an agent's markdown text becomes an editable draft, how the draft is written back, and
 * how earlier texts are kept on disk. The draft tests parse a text through AgentFile into
 * AgentDraft, change a field, then pass the original text to fileText, which needs it to leave
 * untouched lines as they were. The history tests work in a temporary directory and hand save an
 * explicit time, so stamps and their order are the same on each run.
 */
#include <AgentKit/agents/AgentDraft.hpp>
#include <AgentKit/agents/AgentHistory.hpp>
#include <AgentKit/agents/AgentPersona.hpp>

#include "support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace AgentKit;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Binary mode keeps line ends as stored. A file that can't be opened reads as "", so a missing
// file shows up as a text mismatch.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates no parent folders, and a failed open goes unnoticed, so the folder has to exist before
// the call.
void writeDraftFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The base is 2023-11-14 22:13:20 UTC, so at(123) has the stamp 20231114T221320.123Z.
AgentHistory::Date at(int milliseconds) {
  return AgentHistory::Date{} + 1700000000000ms + std::chrono::milliseconds(milliseconds);
}

}  // namespace

TEST(AgentDraft, ReadsEveryKey) {
  AgentDraft draft("helper", AgentFile("---\n"
                                       "tools: Read, BASH, git_*\n"
                                       "model: claude-opus-4\n"
                                       "lock_model: yes\n"
                                       "approvals: [bash=ALLOW, nonsense, write='deny']\n"
                                       "knowledge: [\"Docs, old\", docs, notes]\n"
                                       "folder: ~/src\n"
                                       "folder_read_only: on\n"
                                       "helper_model: \"small\"\n"
                                       "avatar: \"🦊\"\n"
                                       "speak: true\n"
                                       "starters: [\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\",\"8\",\"9\"]\n"
                                       "---\n\n  \n  First line of the instructions\nMore.\n\n"));
  // With no description key, the first non-blank body line is used, without its indentation.
  EXPECT_EQ(draft.description, "First line of the instructions");
  EXPECT_EQ(draft.instructions, "First line of the instructions\nMore.");
  // Known names are mapped whatever their case (BASH becomes run_command), while the pattern git_*
  // passes through unchanged.
  EXPECT_EQ(draft.tools, (std::vector<std::string>{"read_file", "run_command", "git_*"}));
  EXPECT_EQ(draft.model, std::nullopt);  // another tool's model
  EXPECT_TRUE(draft.options.lockModel);
  // Approvals stay as raw text here, nonsense included. They are turned into rules only when the
  // draft is written or made into a persona.
  EXPECT_EQ(draft.approvals, "[bash=ALLOW, nonsense, write='deny']");
  EXPECT_EQ(draft.knowledge, (std::vector<std::string>{"Docs, old", "docs", "notes"}));
  EXPECT_EQ(draft.options.folder, "~/src");
  EXPECT_TRUE(draft.options.folderReadOnly);
  EXPECT_EQ(draft.options.helperModel, "small");
  EXPECT_EQ(draft.options.avatar, "🦊");
  EXPECT_TRUE(draft.autoSpeak);
  // Nine starters were given; reading stops at eight.
  EXPECT_EQ(draft.options.starters.size(), 8u);
  // A missing key is nullopt, which differs from an empty set: the empty set switches abilities
  // off.
  EXPECT_EQ(draft.options.abilities, std::nullopt);

  // Repeated knowledge names are dropped ignoring case, the first spelling kept.
  AgentDraft repeats("a", AgentFile("---\nknowledge: Notes, notes, NOTES, Ärger, ärger\n---\nB"));
  // The second pair shows that case is folded for letters outside ASCII too.
  EXPECT_EQ(repeats.knowledge, (std::vector<std::string>{"Notes", "Ärger"}));
  // Without instructions the description falls back to the name.
  EXPECT_EQ(AgentDraft("my-agent", AgentFile("")).description, "my-agent");
}

TEST(AgentDraft, ChangingOneSettingChangesExactlyItsLine) {
  const std::string text =
      "---\n# mine\ndescription: Helps\nmodel: sonnet\ntools: Read, Bash\ncolor: blue\n---\nDo things.\n";
  AgentDraft draft("a", AgentFile(text));

  // Each edit starts from a fresh copy of the parsed draft, so changes don't add up.
  auto withModel = draft;
  withModel.model = "qwen3";
  EXPECT_EQ(withModel.fileText(text),
            "---\n# mine\ndescription: Helps\nmodel: qwen3\ntools: Read, Bash\ncolor: blue\n---\nDo things.\n");

  auto withTools = draft;
  // Touching the list rewrites all of it in mapped names, so Read and Bash change as well. In the
  // case above they kept their spelling.
  withTools.tools->push_back("search");
  EXPECT_EQ(withTools.fileText(text),
            "---\n# mine\ndescription: Helps\nmodel: sonnet\ntools: read_file, "
            "run_command, search\ncolor: blue\n---\nDo things.\n");

  auto cleared = draft;
  // An empty description removes its line, and the next read falls back to the first body line.
  cleared.description = "";
  auto clearedText = cleared.fileText(text);
  EXPECT_EQ(clearedText, "---\n# mine\nmodel: sonnet\ntools: Read, Bash\ncolor: blue\n---\nDo things.\n");
  EXPECT_EQ(AgentDraft("a", AgentFile(clearedText)).description, "Do things.");

  auto memory = draft;
  // Keys the file lacks are added after the existing ones, in the writer's order rather than the
  // order set here: lock_model comes before memory.
  memory.options.memory = AgentMemoryMode::scope;
  memory.options.lockModel = true;
  memory.instructions = "  New text.  ";
  EXPECT_EQ(memory.fileText(text),
            "---\n# mine\ndescription: Helps\nmodel: sonnet\ntools: Read, Bash\ncolor: "
            "blue\nlock_model: yes\nmemory: scope\n---\nNew text.\n");
}

TEST(AgentDraft, WritesNormalisedValues) {
  AgentDraft draft;
  draft.name = "writer";
  draft.instructions = "Write well.\nAlways.";
  draft.description = "Write well.";  // equals the derived text: not written for a new agent
  // An empty list is written as "tools: []", because leaving the key out would mean no
  // restriction.
  draft.tools = std::vector<std::string>{};
  // Unreadable parts are dropped and the rest is normalised, leaving run_command=deny.
  draft.approvals = "garbage, Bash = Deny";
  draft.knowledge = std::vector<std::string>{"a, b", "c"};
  draft.options.abilities = std::set<AgentAbility>{};
  // Ten entries: the blank one is dropped, nine remain, and the limit of eight cuts "9".
  draft.options.starters = {" one ", "", "two", "3", "4", "5", "6", "7", "8", "9"};
  draft.options.avatar = "🦊";
  draft.autoSpeak = true;
  auto text = draft.fileText("");
  EXPECT_EQ(text,
            "---\n"
            "tools: []\n"
            "approvals: run_command=deny\n"
            "knowledge: \"a, b\", c\n"
            "abilities: []\n"
            "avatar: 🦊\n"
            "speak: yes\n"
            "starters: [\"one\", \"two\", \"3\", \"4\", \"5\", \"6\", \"7\", \"8\"]\n"
            "---\n"
            "Write well.\nAlways.\n");
  AgentDraft back("writer", AgentFile(text));
  EXPECT_EQ(back.tools, std::vector<std::string>{});
  EXPECT_EQ(back.knowledge, (std::vector<std::string>{"a, b", "c"}));
  EXPECT_EQ(back.options.starters.size(), 8u);
  // Writing is stable: a draft read from written text gives back the same bytes.
  EXPECT_EQ(back.fileText(text), text);

  // The same abilities listed in another order are not rewritten.
  const std::string listed = "---\nabilities: [code, web]\n---\nB\n";
  AgentDraft same("a", AgentFile(listed));
  EXPECT_EQ(same.fileText(listed), listed);
  // A real change rewrites the list in a fixed order, so web now comes before code.
  same.options.abilities->insert(AgentAbility::chart);
  EXPECT_EQ(same.fileText(listed), "---\nabilities: [web, code, chart]\n---\nB\n");

  // An empty knowledge list removes the key.
  const std::string known = "---\nknowledge: a\n---\nB\n";
  AgentDraft noKnowledge("a", AgentFile(known));
  noKnowledge.knowledge = std::vector<std::string>{};
  // Once the last entry is gone, the fences go too and only the body is left.
  EXPECT_EQ(noKnowledge.fileText(known), "B\n");

  // A description that repeats the first line stays written when the file had one.
  const std::string described = "---\ndescription: Old\n---\nFirst\n";
  AgentDraft repeat("a", AgentFile(described));
  repeat.description = "First";
  EXPECT_EQ(repeat.fileText(described), "---\ndescription: First\n---\nFirst\n");
}

TEST(AgentDraft, PersonaCutsByUserPerceivedCharacters) {
  // "e" with a combining acute accent: two code points, one character.
  std::string accented;
  for (int i = 0; i < 9000; ++i) accented += "e\u0301";
  std::string emoji;
  for (int i = 0; i < 250; ++i) emoji += "👩‍💻";
  AgentDraft draft;
  draft.name = "a";
  draft.instructions = accented;
  draft.description = emoji;
  draft.approvals = "bash=allow";
  auto persona = draft.persona();
  // The limit is 8000 characters, not code points or bytes. The size() factor turns that into the
  // byte length of 8000 whole characters, so a cut inside an accent would fail here.
  EXPECT_EQ(persona.instructions, accented.substr(0, 8000 * std::string("e\u0301").size()));
  EXPECT_EQ(persona.description, emoji.substr(0, 200 * std::string("👩‍💻").size()));
  // The persona holds parsed rules, so the alias bash is already resolved.
  EXPECT_EQ(persona.approvals.text(), "run_command=allow");
  // Nothing is trimmed.
  draft.instructions = "  x  ";
  EXPECT_EQ(draft.persona().instructions, "  x  ");
}

TEST(AgentHistory, StampsAreFixedAndExact) {
  EXPECT_EQ(AgentHistory::stamp(at(123)), "20231114T221320.123Z");
  EXPECT_EQ(AgentHistory::parseStamp("20231114T221320.123Z"), at(123));
  // Times before the epoch round down to the earlier second; rounding towards zero would give the
  // wrong second for -1 ms.
  EXPECT_EQ(AgentHistory::stamp(AgentHistory::Date{} - 1ms), "19691231T235959.999Z");
  // In turn: no final Z, month 13, hour 24, a letter among the digits, 30 February, and two texts
  // that are no stamp at all.
  for (const char* bad : {"20231114T221320.123", "20231314T221320.123Z", "20231114T241320.123Z", "2023111xT221320.123Z",
                          "20230230T000000.000Z", "notes", ""})
    EXPECT_EQ(AgentHistory::parseStamp(bad), std::nullopt) << bad;
}

TEST(AgentHistory, SaveKeepsEarlierTexts) {
  TestSupport::TempDirectory dir;
  auto file = dir.path() / "agents" / "note-taker.md";
  EXPECT_EQ(AgentHistory::folder(file), dir.path() / "agents" / ".history" / "note-taker");

  // The test never creates the agents folder, so save has to make it.
  AgentHistory::save("v0", file, at(0));  // a new agent makes no version
  EXPECT_EQ(readAll(file), "v0");
  EXPECT_TRUE(AgentHistory::versions(file).empty());

  AgentHistory::save("v0", file, at(1));  // the same text: nothing written
  EXPECT_TRUE(AgentHistory::versions(file).empty());

  // Foreign names in the version folder are neither listed nor deleted.
  auto folder = AgentHistory::folder(file);
  fs::create_directories(folder);
  writeDraftFile(folder / "notes.md", "mine");
  writeDraftFile(folder / "20231114T221320.123Z.txt", "mine");

  // Two saves within one millisecond keep both earlier texts.
  AgentHistory::save("v1", file, at(5));
  AgentHistory::save("v2", file, at(5));
  auto versions = AgentHistory::versions(file);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(readAll(versions[0].url), "v1");
  EXPECT_EQ(versions[0].date, at(6));
  EXPECT_EQ(readAll(versions[1].url), "v0");

  // Fifty saves each store the text they replace, v2 to v51. With v0 and v1 that makes 52
  // versions, so the two oldest have to go.
  for (int i = 3; i <= 52; ++i) AgentHistory::save("v" + std::to_string(i), file, at(100 + i));
  versions = AgentHistory::versions(file);
  ASSERT_EQ(versions.size(), AgentHistory::limit);
  EXPECT_EQ(readAll(versions.front().url), "v51");
  EXPECT_EQ(readAll(versions.back().url), "v2");  // v0 and v1 trimmed, oldest first
  EXPECT_EQ(readAll(file), "v52");
  EXPECT_TRUE(fs::exists(folder / "notes.md"));
  EXPECT_TRUE(fs::exists(folder / "20231114T221320.123Z.txt"));
}

TEST(AgentHistory, FailedVersionLeavesTheFileUnchanged) {
  TestSupport::TempDirectory dir;
  auto file = dir.path() / "reviewer.md";
  writeDraftFile(file, "old");
  // A plain file in place of the version folder makes storing the old text fail. Save must then
  // throw before it replaces the agent's file, or the old text would be lost.
  writeDraftFile(dir.path() / ".history", "a file where the folder goes");
  EXPECT_ANY_THROW(AgentHistory::save("new", file, at(0)));
  EXPECT_EQ(readAll(file), "old");
  // Listing versions copes with the unusable folder and returns nothing instead of throwing.
  EXPECT_TRUE(AgentHistory::versions(file).empty());
}
