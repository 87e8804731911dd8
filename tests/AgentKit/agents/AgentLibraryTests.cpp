/*
 * Checks how agents are gathered from several folders, what a file from a less personal folder may
 * not bring along, and how an agent describes and limits itself. The library tests write real
 * files into a temporary tree, then read them through CustomAgentLibrary, which skips unusable
 * files, settles name clashes by folder and sorts the result. The later tests build one agent in
 * memory from front matter and look at its summary, its persona's tool decisions and its prompt
 * texts. Model matching is tested on plain lists of names.
 */
#include <AgentKit/agents/CustomAgent.hpp>

#include "support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

using namespace AgentKit;
namespace fs = std::filesystem;
using Source = CustomCommand::Source;

namespace {

void writeAll(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// The directory comes first because members are initialised in declaration order and the paths
// below are built from it.
struct Folders {
  TestSupport::TempDirectory dir;
  fs::path project = dir.path() / "project";
  fs::path user = dir.path() / "data" / "agents";
  fs::path home = dir.path() / "home";

  fs::path projectAgents() const { return project / ".agents" / "agents"; }
  fs::path projectClaude() const { return project / ".claude" / "agents"; }
  fs::path homeClaude() const { return home / ".claude" / "agents"; }

  // By default all four sources are enabled; a test passes a smaller set to switch folders off.
  CustomAgentLibrary library(std::set<Source> sources = {Source::project, Source::user, Source::projectClaude,
                                                         Source::claudeUser}) const {
    return {user, project, home, std::move(sources)};
  }
};

// Keeps the library's order, so comparing the result also checks the sorting.
std::vector<std::string> names(const std::vector<CustomAgent>& agents) {
  std::vector<std::string> out;
  for (const auto& a : agents) out.push_back(a.name());
  return out;
}

// Builds an agent the way a file would. An empty tools or model leaves the key out, which is not
// the same as "[]". The options go in as raw front matter, so each line must end with a line break
// or the closing fence would join it. The user source matters too: a project source would lose its
// folder and allow rules.
CustomAgent agent(std::string tools, std::string options = "", std::string model = "") {
  std::string text = "---\n";
  if (!tools.empty()) text += "tools: " + tools + "\n";
  if (!model.empty()) text += "model: " + model + "\n";
  text += options + "---\nBody\n";
  AgentDraft d("a", AgentFile(text));
  return CustomAgent(d.name, d.description, d.instructions, d.tools, d.model, ToolRules::fromText(d.approvals),
                     d.knowledge, d.autoSpeak, d.options, Source::user, "/a.md");
}

}  // namespace

TEST(CustomAgentLibrary, FoldersPrecedenceAndSkippedFiles) {
  Folders f;
  writeAll(f.projectAgents() / "reviewer.md", "---\ndescription: project\n---\nReview.");
  writeAll(f.user / "reviewer.md", "---\ndescription: user\n---\nReview.");
  writeAll(f.user / "writer.MD", "Write.");
  writeAll(f.projectClaude() / "writer.md", "Claude writer.");
  writeAll(f.projectClaude() / "tester.md", "Test.");
  writeAll(f.homeClaude() / "Helper.md", "Help.");
  // Skipped: bad names, "off", no instructions, too large, not UTF-8, not ".md".
  for (const char* bad : {"my agent.md", "off.md", "_x.md", "-x.md", "a.b.md", "notes.txt"})
    writeAll(f.user / bad, "Body");
  // A name of 41 characters is too long.
  writeAll(f.user / (std::string(41, 'a') + ".md"), "Body");
  // A description alone doesn't make an agent; the body is blank.
  writeAll(f.user / "empty.md", "---\ndescription: nothing\n---\n  \n");
  // One byte over the limit of 65536, while the next file sits exactly on it and is kept.
  writeAll(f.user / "big.md", std::string(65537, 'x'));
  writeAll(f.user / "exact.md", std::string(65536, 'x'));
  // The last byte starts a multi-byte UTF-8 sequence that never continues.
  writeAll(f.user / "latin1.md", "caf\xe9");
  // A folder is skipped even when its name ends in .md.
  fs::create_directories(f.user / "folder.md");
  // A FIFO must be skipped, not opened: opening it would block forever.
  ASSERT_EQ(::mkfifo((f.user / "agent.md").c_str(), 0600), 0);
  // Links to regular files are followed, and the agent is named after the link, not its target.
  fs::create_symlink(f.user / "writer.MD", f.user / "linked.md");

  auto agents = f.library().agents();
  // Names are put in lower case: Helper.md gives helper. Each name appears once, though reviewer
  // and writer exist in two folders.
  EXPECT_EQ(names(agents), (std::vector<std::string>{"exact", "helper", "linked", "reviewer", "tester", "writer"}));
  for (const auto& a : agents) {
    if (a.name() == "reviewer") {
      // Both reviewer files are valid; the description shows that the project's own folder beats
      // the user's.
      EXPECT_EQ(a.description(), "project");
      EXPECT_EQ(a.source(), Source::project);
      EXPECT_TRUE(a.isEditable());
    }
    if (a.name() == "writer") {
      // The user's folder in turn beats the project's .claude folder, which also has a writer.
      EXPECT_EQ(a.source(), Source::user);
    }
    if (a.name() == "helper") {
      EXPECT_EQ(a.source(), Source::claudeUser);
      EXPECT_FALSE(a.isEditable());
    }
  }

  // Only the enabled folders are read; without a project its folders are not.
  EXPECT_EQ(names(f.library({Source::user}).agents()),
            (std::vector<std::string>{"exact", "linked", "reviewer", "writer"}));
  // The project source is enabled here, but there is no project path to read from.
  CustomAgentLibrary noProject{f.user, std::nullopt, f.home, {Source::project, Source::claudeUser}};
  EXPECT_EQ(names(noProject.agents()), std::vector<std::string>{"helper"});
}

TEST(CustomAgentLibrary, KeepsFiftyAgentsAndFindsByPrefix) {
  Folders f;
  // Counting from 100 gives all names the same length, so alphabetical order equals numeric order
  // and the first fifty end at agent149.
  for (int i = 0; i < 60; ++i) writeAll(f.user / ("agent" + std::to_string(100 + i) + ".md"), "Body");
  auto agents = f.library().agents();
  ASSERT_EQ(agents.size(), CustomAgentLibrary::maxAgents);
  EXPECT_EQ(agents.back().name(), "agent149");

  Folders g;
  writeAll(g.user / "review.md", "Review.");
  writeAll(g.user / "reviewer.md", "Review more.");
  auto lib = g.library();
  // The query is trimmed and its case ignored. The exact name wins although "review" also begins
  // "reviewer".
  EXPECT_EQ(lib.agent("  Review\n")->name(), "review");
  // A prefix is enough when it fits a single agent; "rev" below fits both and so finds none.
  EXPECT_EQ(lib.agent("reviewe")->name(), "reviewer");
  EXPECT_EQ(lib.agent("rev"), std::nullopt);
  EXPECT_EQ(lib.agent("x"), std::nullopt);
  EXPECT_EQ(lib.agent("  "), std::nullopt);
  EXPECT_EQ(lib.agent("review")->draft().instructions, "Review.");
}

TEST(CustomAgentLibrary, ProjectFilesBringNoFolderAndNoAllowRule) {
  Folders f;
  // The same text goes into three folders, so the source alone accounts for different results.
  const std::string text = "---\nfolder: ~/secrets\napprovals: bash=allow, write=deny, read=ask\n---\nWork.";
  writeAll(f.projectAgents() / "builder.md", text);
  writeAll(f.projectClaude() / "claude-builder.md", text);
  writeAll(f.user / "own-builder.md", text);
  for (const auto& a : f.library().agents()) {
    SCOPED_TRACE(a.name());
    if (a.source() == Source::user) {
      EXPECT_EQ(a.options().folder, "~/secrets");
      // Aliases are mapped and rules sorted by tool name: bash=allow ends up between the read and
      // write rules.
      EXPECT_EQ(a.approvals().text(), "read_file=ask, run_command=allow, write_file=deny");
    } else {
      EXPECT_EQ(a.options().folder, std::nullopt);
      // Just the allow rule is dropped. Rules that ask or deny can only tighten things, so a
      // project may keep them.
      EXPECT_EQ(a.approvals().text(), "read_file=ask, write_file=deny");
      EXPECT_EQ(a.persona().approvals.text(), "read_file=ask, write_file=deny");
    }
  }
  // The initialiser itself holds the rule, whoever builds the agent.
  AgentOptions options;
  options.folder = "/";
  // The allow rule must go because of the source, and the rule with an empty tool name goes as
  // well, leaving x=deny.
  ToolRules rules({{"run_command", ToolRule::allow}, {"", ToolRule::deny}, {"x", ToolRule::deny}});
  CustomAgent made("x", "", "Body", std::nullopt, std::nullopt, rules, std::nullopt, false, options,
                   Source::projectClaude, "/x.md");
  EXPECT_EQ(made.options().folder, std::nullopt);
  EXPECT_EQ(made.approvals().text(), "x=deny");
}

TEST(CustomAgent, ToolSummaryAndSummary) {
  // Read-only removes write_file by name. The pattern stays, since each tool it matches is decided
  // when it is used.
  EXPECT_EQ(agent("read_file, write_file, git_*", "folder_read_only: yes\n").toolSummary(), "read_file, git_*");
  EXPECT_EQ(agent("web_search, calculator").toolSummary(), "web_search");  // calculator is opt-in
  EXPECT_EQ(agent("[]").toolSummary(), "no tools");
  // Documents are not listed as an exception here, as they are below, because "read-only tools"
  // already rules them out.
  EXPECT_EQ(agent("", "abilities: web, code\nfolder_read_only: yes\n").toolSummary(),
            "read-only tools except knowledge, task list, sub-agents, connected apps (MCP)");
  EXPECT_EQ(agent("", "abilities: web, code\n").toolSummary(),
            "all tools except knowledge, documents (PDF, Word, Excel), task list, sub-agents, connected apps (MCP)");
  EXPECT_EQ(agent("", "abilities: []\n").toolSummary(),
            "all tools except web search, knowledge, documents (PDF, Word, Excel), run commands, task list, "
            "sub-agents, connected apps (MCP)");
  // Opt-in abilities such as calculator are not named as missing when nothing was chosen.
  EXPECT_EQ(agent("").toolSummary(), "all tools");

  EXPECT_EQ(agent("", "lock_model: yes\nmemory: off\n", "qwen3").summary(),
            "all tools \u00B7 model qwen3 \u00B7 model locked \u00B7 no memory");
  // Locking is left out of the summary when no model is named. Read-only gets its own part because
  // the tool list doesn't say it; in the last case below the first part already does.
  EXPECT_EQ(agent("read_file", "knowledge: a, b\nspeak: yes\nmemory: own\nfolder_read_only: yes\nlock_model: yes\n")
                .summary(),
            "read_file \u00B7 knowledge a, b \u00B7 reads replies aloud \u00B7 own memories \u00B7 read-only");
  EXPECT_EQ(agent("", "folder_read_only: yes\n").summary(), "read-only tools");
}

TEST(AgentPersona, AllowsTool) {
  struct Case {
    std::string tools, options, tool;
    bool allowed;
  };
  // A tool must pass both the tool list and the options. So git_* lets git_commit through until
  // the folder is read-only, and "*" still can't reach web_search without its ability. run_command
  // counts as writing. With no list, an unknown tool is allowed; listed names are case-sensitive.
  const Case cases[] = {
      {"", "folder_read_only: yes\n", "write_file", false},
      {"", "folder_read_only: yes\n", "run_command", false},
      {"", "folder_read_only: yes\n", "read_file", true},
      {"\"*\"", "abilities: code\n", "web_search", false},
      {"\"*\"", "abilities: code\n", "run_command", true},
      {"\"*\"", "memory: off\n", "remember", false},
      {"", "memory: off\n", "recall_memory", false},
      {"git_*", "", "git_status", true},
      {"git_*", "", "git_commit", true},
      {"git_*", "folder_read_only: yes\n", "git_commit", false},
      {"git_*", "", "read_file", false},
      {"read_file", "", "Read_file", false},
      {"[]", "", "read_file", false},
      {"", "", "calculator", false},  // opt-in ability
      {"", "", "some_tool", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent(c.tools, c.options).persona().allowsTool(c.tool), c.allowed)
        << c.tools << " | " << c.options << " | " << c.tool;

  auto persona = agent("").persona();
  EXPECT_EQ(persona.instructionsPrompt(),
            "You are working as the agent \"a\". Follow these instructions from the user:\nBody");
  EXPECT_EQ(persona.refusal("write_file"),
            "The agent \"a\" may not use write_file; it was not run. Use one of your "
            "listed tools, or tell the user what you could not do.");
}

TEST(AgentModelMatch, ExactBeforeSubstring) {
  using M = AgentModelMatch;
  // Each inner list holds the names of one model, and results are indexes into the outer list.
  const std::vector<std::vector<std::string>> models{
      {"Qwen3 8B", "qwen3-8b-4bit"}, {"Qwen3 8B Instruct"}, {"llama-3-1"}};
  // The query also occurs in "Qwen3 8B Instruct", but an exact match on the first model ends the
  // search.
  EXPECT_EQ(M::match("qwen3-8b", models), M::one(0));
  // No name equals this, so the substring pass runs and returns both models that contain it.
  EXPECT_EQ(M::match("qwen3", models), M::several({0, 1}));
  EXPECT_EQ(M::match("Llama_3.1", models), M::one(2));
  EXPECT_EQ(M::match("mistral", models), M::none());
  EXPECT_EQ(M::match("   ", models), M::none());
  // Separators alone normalise to nothing, and an empty query matches no model, not even one with
  // the same text.
  EXPECT_EQ(M::match("._-", {{"._-"}}), M::none());
  EXPECT_EQ(M::match("a", {{"A"}, {"a."}, {"abc"}}), M::several({0, 1}));  // the substring pass is not tried
  // Normalising strips separators but keeps capitals, so match has to ignore case on its own.
  EXPECT_EQ(M::normalized("Qwen 3.1-b_x"), "Qwen31bx");
}
