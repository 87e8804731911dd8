/*
 * Checks the line-level reader and writer of agent files and the option values built on it.
 * AgentFile splits a text into front matter entries and a body, and each entry keeps its raw
 * lines. Lookups such as value, string and flag interpret those lines on demand, which is why
 * unknown keys, comments and odd spellings survive a round trip. The static list, toolList and
 * modelName helpers turn single values into normalised ones, and AgentOptions then decides from
 * them which abilities and tools an agent may use.
 */
#include <AgentKit/agents/AgentDraft.hpp>
#include <AgentKit/agents/AgentFile.hpp>
#include <AgentKit/agents/AgentOptions.hpp>

#include <gtest/gtest.h>

using namespace AgentKit;

namespace {

// One row of the table below; the name only labels failures.
struct RoundTrip {
  const char* name;
  std::string text;
  std::string written;  // what an unchanged draft writes back
};

}  // namespace

// Reading a file and writing an unchanged draft gives the text back, apart
// from the final line break and a blank line after the closing fence.
TEST(AgentFile, UnchangedDraftWritesTheSameText) {
  // CR LF also comes back as LF. An unclosed fence makes the whole text body, so its description
  // line is not read as a key. Blank lines inside the front matter stay, unlike the one after the
  // closing fence.
  const RoundTrip cases[] = {
      {"no front matter", "Just instructions.\nTwo lines.", "Just instructions.\nTwo lines.\n"},
      {"unclosed fence", "---\ndescription: x\nBody", "---\ndescription: x\nBody\n"},
      {"blank line after fence", "---\ndescription: Helps\n---\n\nDo things.\n",
       "---\ndescription: Helps\n---\nDo things.\n"},
      {"CR LF line ends", "---\r\ndescription: Helps\r\nmodel: qwen3\r\n---\r\nDo things.\r\n",
       "---\ndescription: Helps\nmodel: qwen3\n---\nDo things.\n"},
      {"comments and unknown keys",
       "---\n# made by hand: keep\ndescription: Helps\ncolor: blue\nhooks:\n  pre: run\n\n---\nDo things.\n",
       "---\n# made by hand: keep\ndescription: Helps\ncolor: blue\nhooks:\n  pre: run\n\n---\nDo things.\n"},
      {"block scalars", "---\ndescription: |\n  first\n  second\nnotes: >\n  a\n  b\n---\nBody\n",
       "---\ndescription: |\n  first\n  second\nnotes: >\n  a\n  b\n---\nBody\n"},
      {"dash lists at the margin and indented",
       "---\ntools:\n- Read\n- Bash\nknowledge:\n  - docs\n  - notes\n---\nBody\n",
       "---\ntools:\n- Read\n- Bash\nknowledge:\n  - docs\n  - notes\n---\nBody\n"},
      {"quoted list with commas", "---\nknowledge: \"a, b\", c\nstarters: [\"Hi, there\", \"Go\"]\n---\nBody\n",
       "---\nknowledge: \"a, b\", c\nstarters: [\"Hi, there\", \"Go\"]\n---\nBody\n"},
      {"capitalised keys", "---\nDescription: Helps\nModel: Qwen3\n---\nBody\n",
       "---\nDescription: Helps\nModel: Qwen3\n---\nBody\n"},
      {"two lines of one key", "---\nmodel: a\nmodel: b\n---\nBody\n", "---\nmodel: a\nmodel: b\n---\nBody\n"},
      {"other tool's names kept", "---\nmodel: sonnet\ntools: Read, Bash\n---\nBody\n",
       "---\nmodel: sonnet\ntools: Read, Bash\n---\nBody\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentFile file(c.text);
    AgentDraft draft("agent", file);
    EXPECT_EQ(draft.fileText(c.text), c.written);
    // The draft read back from what was written is the same draft.
    EXPECT_EQ(AgentDraft("agent", AgentFile(c.written)), draft);
  }
}

TEST(AgentFile, ReaderKeepsEveryLineAndSplitsTheFrontMatter) {
  // Six entries come out of nine front matter lines, as blank, comment and malformed lines count
  // as entries without a key, while list lines join the key above them.
  AgentFile file("---\nname: x\n\n# c: d\n-x\ntools:\n  - read\n- grep\n: odd\n---\n\nBody\u2028line\n");
  ASSERT_EQ(file.entries.size(), 6u);
  EXPECT_EQ(file.entries[0].key, "name");
  EXPECT_EQ(file.entries[1].key, std::nullopt);  // blank line
  EXPECT_EQ(file.entries[2].key, std::nullopt);  // "#" with a colon is a comment
  EXPECT_EQ(file.entries[3].key, std::nullopt);  // "-x" at the margin is a line of its own
  EXPECT_EQ(file.entries[4].key, "tools");
  // A dash followed by a space continues the key even at the margin, where "-x" does not.
  EXPECT_EQ(file.entries[4].lines, (std::vector<std::string>{"tools:", "  - read", "- grep"}));
  EXPECT_EQ(file.entries[5].key, std::nullopt);  // empty key
  // The blank line after the closing fence is not part of the body.
  EXPECT_EQ(file.body, "Body\nline\n");          // U+2028 is a line break
  // The dash items are first joined into one value, then mapped: read becomes read_file and grep
  // becomes search.
  EXPECT_EQ(AgentFile::toolList(*file.value("tools")), (std::vector<std::string>{"read_file", "search"}));
  // Without a closing fence everything is body, untouched but for CR LF.
  AgentFile open("---\r\nmodel: x\r\nBody\u2028");
  EXPECT_TRUE(open.entries.empty());
  EXPECT_EQ(open.body, "---\nmodel: x\nBody\u2028");
}

TEST(AgentFile, ValuesOfKeys) {
  AgentFile file(
      "---\n"
      "description: >\n  two\n  lines\n"
      "summary: inline\n  ignored\n"
      "model: first\nMODEL: second\n"
      "quoted: \"'both'\"\"\n"
      "empty:\n"
      "lock_model: \"YES\"\n"
      "speak: 1\n"
      "dashes:\n  - a\n  -b\n"
      "---\nBody");
  // The folded block is joined with a space.
  EXPECT_EQ(file.value("description"), "two lines");
  // Text on the key's own line wins; the indented line under it is kept in the file but not read.
  EXPECT_EQ(file.value("summary"), "inline");
  // Keys match in any case, and the last of several lines counts.
  EXPECT_EQ(file.value("Model"), "second");
  // Quotes are stripped repeatedly and need not balance: "'both'"" loses both kinds and the extra
  // one.
  EXPECT_EQ(file.string("quoted"), "both");
  // A key without a value reads the same as a missing key.
  EXPECT_EQ(file.value("empty"), std::nullopt);
  EXPECT_EQ(file.value("missing"), std::nullopt);
  // Flags accept yes in any case and inside quotes, but the speak line shows that 1 is not a yes.
  EXPECT_TRUE(file.flag("lock_model"));
  EXPECT_FALSE(file.flag("speak"));
  // Indented items are accepted without a space after the dash.
  EXPECT_EQ(file.value("dashes"), "a, b");
}

TEST(AgentFile, Lists) {
  struct Case {
    std::string value;
    std::vector<std::string> items;
  };
  // A valid JSON array is read as JSON, and its non-strings and blank strings are dropped.
  // Anything else is split at commas outside quotes, so [a, 'b, c'] gives two items. An opening
  // bracket without its partner stays part of the item, and the apostrophe in it's does not start
  // a quote.
  const Case cases[] = {
      {R"(["a, b", "c", 3, "  "])", {"a, b", "c"}},
      {R"("a, b", c)", {"a, b", "c"}},
      {"a, b, c", {"a", "b", "c"}},
      {"[a, 'b, c']", {"a", "b, c"}},
      {"[not json", {"[not json"}},
      {"it's, x", {"it's", "x"}},
      {" , ,", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentFile::list(c.value), c.items) << c.value;
}

TEST(AgentFile, ToolListsAndModelNames) {
  // Duplicates are removed after mapping: Read and read_file are the same tool, so one is left.
  // Unknown names are kept.
  EXPECT_EQ(AgentFile::toolList("Read, BASH, read_file, my_tool"),
            (std::vector<std::string>{"read_file", "run_command", "my_tool"}));
  // Without commas, spaces and tabs separate the names.
  EXPECT_EQ(AgentFile::toolList("Read BASH\tread_file my_tool"),
            (std::vector<std::string>{"read_file", "run_command", "my_tool"}));
  EXPECT_EQ(AgentFile::toolList("[\"Grep\", 'task', WebFetch]"),
            (std::vector<std::string>{"search", "explore", "web_fetch"}));
  // An empty list is still a list; it must not turn into "no list given", which would allow more
  // tools.
  EXPECT_EQ(AgentFile::toolList("[]"), std::vector<std::string>{});

  // Names meant for another tool count as no model, in any case, and so do blank values.
  for (const char* other : {"sonnet", "Opus", "inherit", "DEFAULT", "Claude-3-Haiku", "  ", ""})
    EXPECT_EQ(AgentFile::modelName(other), std::nullopt) << other;
  // Spaces around a usable name are trimmed, but its capitals stay.
  EXPECT_EQ(AgentFile::modelName(std::string(" Qwen3-8B ")), "Qwen3-8B");
  EXPECT_EQ(AgentFile::modelName(std::nullopt), std::nullopt);
}

TEST(AgentFile, SetChangesOnlyItsLines) {
  const std::string text = "---\n# keep\nModel: a\ncolor: red\nmodel: b\n---\nBody\n";
  AgentFile file(text);
  // Both model lines give way to a single one, placed where the last stood, after color.
  file.set("model", "c");
  EXPECT_EQ(file.text(), "---\n# keep\ncolor: red\nmodel: c\n---\nBody\n");

  AgentFile comments("---\n# only a comment\n---\nBody\n");
  // The key is written in lower case and added after the comment, and the line break in the value
  // becomes a space.
  comments.set("Avatar", std::string("two\nparts"));
  EXPECT_EQ(comments.text(), "---\n# only a comment\navatar: two parts\n---\nBody\n");
  // A blank value deletes the line.
  comments.set("avatar", std::string("   "));
  EXPECT_EQ(comments.text(), "---\n# only a comment\n---\nBody\n");

  // Every line break of a value becomes a space, so the line stays one line.
  AgentFile breaks("Body");
  // The text had no front matter, so set has to create both fences.
  breaks.set("description", std::string("a\rb\u2028c"));
  EXPECT_EQ(breaks.text(), "---\ndescription: a b c\n---\nBody\n");
  EXPECT_EQ(AgentFile(breaks.text()).value("description"), "a b c");

  // A multi-line value becomes one line when set.
  AgentFile block("---\ntools:\n  - a\n  - b\nmodel: x\n---\nB");
  block.set("tools", "a, c");
  EXPECT_EQ(block.text(), "---\ntools: a, c\nmodel: x\n---\nB\n");
}

TEST(AgentOptions, AbilitiesMemoryAndTools) {
  // Order of first mention is kept; the unknown word and the repeated web are dropped.
  EXPECT_EQ(AgentAbilities::list("Web Search, charts, Voice, nonsense, web"),
            (std::vector<AgentAbility>{AgentAbility::web, AgentAbility::chart, AgentAbility::speak}));
  EXPECT_EQ(AgentAbilities::list("[code-execution, todos]"),
            (std::vector<AgentAbility>{AgentAbility::code, AgentAbility::tasks}));
  EXPECT_EQ(AgentAbilities::fromToolName("web_fetch"), AgentAbility::web);
  EXPECT_EQ(AgentAbilities::fromToolName("github__search"), AgentAbility::mcp);
  EXPECT_EQ(AgentAbilities::fromToolName("read_file"), std::nullopt);
  // Tool names must match exactly, unlike the forgiving words of the abilities key.
  EXPECT_EQ(AgentAbilities::fromToolName("Web_Search"), std::nullopt);
  EXPECT_EQ(AgentAbilities::fromRawValue("Web"), std::nullopt);

  EXPECT_EQ(AgentMemoryModes::fromWord(" 'OWN' "), AgentMemoryMode::scope);
  EXPECT_EQ(AgentMemoryModes::fromWord("none"), AgentMemoryMode::off);
  EXPECT_EQ(AgentMemoryModes::fromWord("sometimes"), std::nullopt);

  AgentOptions defaults;
  // With no abilities chosen the defaults apply: web is on, while calculator has to be asked for.
  EXPECT_TRUE(defaults.allows(AgentAbility::web));
  EXPECT_FALSE(defaults.allows(AgentAbility::calculator));

  AgentDraft empty("a", AgentFile("---\nabilities: []\n---\nBody"));
  ASSERT_TRUE(empty.options.abilities);
  // The empty set must block even what is on by default, such as web.
  for (auto ability : AgentAbilities::allCases) EXPECT_FALSE(empty.options.allows(ability));

  AgentDraft noMemory("a", AgentFile("---\nabilities: web, memory\nmemory: off\n---\nBody"));
  EXPECT_FALSE(noMemory.options.allows(AgentAbility::memory));
  // "memory: off" wins over the abilities key and takes memory out of the set.
  EXPECT_EQ(*noMemory.options.abilities, std::set<AgentAbility>{AgentAbility::web});
  AgentDraft scoped("a", AgentFile("---\nabilities: web\nmemory: Own\n---\nBody"));
  EXPECT_EQ(scoped.options.memory, AgentMemoryMode::scope);
  EXPECT_TRUE(scoped.options.allows(AgentAbility::memory));  // a memory key puts memory into the set
  AgentDraft unknown("a", AgentFile("---\nmemory: maybe\n---\nBody"));
  // An unknown word leaves memory on instead of failing the read.
  EXPECT_EQ(unknown.options.memory, AgentMemoryMode::on);

  AgentOptions readOnly;
  readOnly.folderReadOnly = true;
  EXPECT_FALSE(readOnly.permitsTool("write_file"));
  // Read-only covers tools that create documents, not just write_file.
  EXPECT_FALSE(readOnly.permitsTool("create_pdf"));
  EXPECT_TRUE(readOnly.permitsTool("read_file"));

  AgentOptions folder;
  folder.folder = "~/work";
  // The home folder is passed in, so the result doesn't depend on the machine. The final slash
  // matters, because std::filesystem paths with and without it compare unequal.
  EXPECT_EQ(folder.folderURL("/home/u"), std::filesystem::path("/home/u/work/"));
  folder.folder = "";
  EXPECT_EQ(folder.folderURL("/home/u"), std::nullopt);
}
