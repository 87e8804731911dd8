// The agent's system prompt for a fixture project, compared with golden
// texts (the project path is written as <ROOT>), and the cases around them:
// tool filters, cut instructions, listing limits, unreadable folders.
// ORVANE_UPDATE_GOLDEN=1 rewrites the golden files.
#include <AgentKit/prompt/AgentPrompt.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TempDirectory.hpp"

namespace {

namespace fs = std::filesystem;
namespace AP = AgentKit::AgentPrompt;
using AgentKit::PermissionMode;

// Built from a path fixed at compile time, so the golden files are found whatever folder the tests
// are started from.
const fs::path promptGoldenDir = fs::path(AGENTKIT_GOLDEN_DIR) / ".." / ".." / "prompt" / "golden";

// Creates the parent folders first, because an output stream does not. The default text serves for
// files whose name alone matters to the listing.
void putPromptFile(const fs::path& root, const std::string& relative, const std::string& text = "x\n") {
  fs::create_directories((root / relative).parent_path());
  std::ofstream(root / relative) << text;
}

// README.md, docs/guide.md, src/main.c, src/lib/helper.c (lib is shown, not
// opened) and a build/ folder that .gitignore leaves out.
struct PromptFixture {
  // Must be declared before root, which is built from its path, and it is destroyed after root for
  // the same reason.
  TestSupport::TempDirectory dir;
  AgentKit::ProjectRoot root;
  PromptFixture() : root(makeFiles(dir.path())) {}
  // Writes the tree and hands the path back, so that it can run inside the initialiser of root.
  // The files are therefore in place before ProjectRoot is constructed.
  static fs::path makeFiles(const fs::path& at) {
    for (auto f : {"README.md", "docs/guide.md", "src/main.c", "src/lib/helper.c", "build/out.o"}) putPromptFile(at, f);
    putPromptFile(at, ".gitignore", "build/\n");
    return at;
  }
  // The system version and shell are fixed here because they appear in the prompt; values of the
  // running machine would make the golden texts differ from one host to the next.
  AP::Inputs inputs() const {
    AP::Inputs in{.root = root};
    in.osVersion = "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-test";
    in.shell = "/bin/zsh";
    return in;
  }
  // Replaces the temporary path, which changes from run to run. The search starts from the
  // beginning after each replacement, and it ends because the placeholder cannot contain the path.
  std::string withoutRoot(std::string text) const {
    for (auto at = text.find(root.path()); at != std::string::npos; at = text.find(root.path()))
      text.replace(at, root.path().size(), "<ROOT>");
    return text;
  }
};

void expectPromptGolden(const std::string& name, const std::string& text) {
  const fs::path file = promptGoldenDir / (name + ".txt");
  // In update mode the text is written and the function returns before any comparison, so such a
  // run says nothing about whether the prompt is right.
  if (std::getenv("ORVANE_UPDATE_GOLDEN")) {
    fs::create_directories(promptGoldenDir);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  // A fatal assertion leaves this helper only. The loop in the caller goes on, so one run reports
  // the missing or differing goldens of all cases.
  ASSERT_TRUE(in) << "missing golden " << file;
  std::ostringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(text, golden.str()) << name;
}

TEST(AgentPromptTest, GoldenVariants) {
  PromptFixture fx;
  const AgentKit::ProjectInstructions::Loaded instructions{"AGENTS.md", "Use tabs.\nRun make check.", 0, false};
  const std::vector<AgentKit::AgentTodoItem> todos{{"1", "Read main.c", AgentKit::AgentTodoItem::Status::completed},
                                                   {"2", "Fix the parser", AgentKit::AgentTodoItem::Status::inProgress},
                                                   {"3", "Add a test", AgentKit::AgentTodoItem::Status::pending}};
  struct Case {
    // Also the name of the golden file: "full-ask" is compared with full-ask.txt, so renaming a
    // case means renaming its file.
    const char* name;
    bool compact;
    PermissionMode mode;
    bool planMode;
    bool shell;
    // Three states: no value means no sandbox at all, true one that blocks the network, false one
    // that leaves it open.
    std::optional<bool> sandboxBlocksNetwork;
    bool extras;  // instructions, todos, skills index and references
  };
  const std::vector<Case> cases{
      {"full-ask", false, PermissionMode::ask, false, true, std::nullopt, true},
      {"full-auto-sandbox-offline", false, PermissionMode::auto_, false, true, true, false},
      {"full-model-decides-sandbox-online", false, PermissionMode::modelDecides, false, true, false, false},
      {"full-plan", false, PermissionMode::modelDecides, true, true, true, true},
      {"full-shell-off", false, PermissionMode::ask, false, false, std::nullopt, false},
      {"compact-ask", true, PermissionMode::ask, false, true, std::nullopt, true},
      {"compact-model-decides-sandbox-offline", true, PermissionMode::modelDecides, false, true, true, false},
      {"compact-plan", true, PermissionMode::auto_, true, true, std::nullopt, true},
      {"compact-shell-off-model-decides", true, PermissionMode::modelDecides, false, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto in = fx.inputs();
    in.compact = c.compact;
    in.mode = c.mode;
    in.askForRisk = c.mode == PermissionMode::modelDecides;
    in.planMode = c.planMode;
    in.shellEnabled = c.shell;
    // The outer test asks whether there is a sandbox, and the dereference passes on whether it
    // blocks the network. Using the optional itself for the second would turn false into true.
    if (c.sandboxBlocksNetwork) in.sandbox.emplace(fx.root, "/root", *c.sandboxBlocksNetwork);
    if (c.extras) {
      in.instructions = instructions;
      in.todos = todos;
      in.skillsIndex = "Skills you can read with read_skill:\n- release: cut a release";
      in.references = "Referenced files:\n- src/main.c";
    }
    // The path is replaced in the finished prompt rather than in the inputs, so every place where
    // build() writes it is covered.
    expectPromptGolden(c.name, fx.withoutRoot(AP::build(in)));
  }
}

TEST(AgentPromptTest, ToolFilters) {
  PromptFixture fx;
  // Returns the tools line without its newlines. The match begins at the newline before "Tools:",
  // hence the two corrections by one: in "\nTools: .\n" the match is at 0 and the next newline at
  // 9, which gives 8 characters from position 1.
  auto toolsLine = [&](const AP::Inputs& in) {
    auto text = AP::build(in);
    auto at = text.find("\nTools: ");
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  };
  auto persona = [](std::optional<std::vector<std::string>> tools) {
    return AgentKit::AgentPersona("Reviewer", "Review.", std::move(tools), "", std::nullopt, {}, std::nullopt, false,
                                  {});
  };
  auto in = fx.inputs();
  in.excludedTools = {AgentKit::AgentToolName::delegate, AgentKit::AgentToolName::explore};
  EXPECT_EQ(toolsLine(in),
            "Tools: list_files, read_file, search, write_file, edit_file, delete_file, run_command, "
            "todo_write, git_status, git_diff, git_log, list_skills, read_skill, read_session, glob, "
            "multi_edit, git_commit, apply_patch.");
  // A star matches the rest of a name, and matching is case-sensitive, so "Glob" does not let glob
  // through. The result keeps the order of the full tool list, not that of the patterns.
  in.persona = persona(std::vector<std::string>{"read_*", "git_*", "Glob"});
  EXPECT_EQ(toolsLine(in), "Tools: read_file, git_status, git_diff, git_log, read_skill, read_session, git_commit.");
  // The limits of persona and command both apply: read_skill and read_session pass the persona but
  // not the command, so they disappear.
  in.commandTools = AgentKit::CommandToolLimit{"review", {"git_*", "read_file"}};
  EXPECT_EQ(toolsLine(in), "Tools: read_file, git_status, git_diff, git_log, git_commit.");
  // An empty list means no tools; it is not the same as having no limit.
  in.commandTools->tools.clear();
  EXPECT_EQ(toolsLine(in), "Tools: .");
  // Removes the command's limit, so the empty line below is due to the persona's empty list alone.
  in.commandTools.reset();
  in.persona = persona(std::vector<std::string>{});
  EXPECT_EQ(toolsLine(in), "Tools: .");
  in.compact = true;
  // The advice on committing must go when the tool is not offered, or the prompt would tell the
  // agent to call something it lacks.
  EXPECT_EQ(AP::build(in).find("git_commit with a message"), std::string::npos);

  // A sandbox that leaves the network open ends its first sentence with a full stop.
  auto open = fx.inputs();
  open.sandbox.emplace(fx.root, "/root", false);
  EXPECT_NE(AP::build(open).find("cannot open Unix sockets. A command"), std::string::npos);
}

TEST(AgentPromptTest, InstructionsAreCutOnlyWhenCompact) {
  PromptFixture fx;
  auto in = fx.inputs();
  // With the accented letter this makes 3000 characters but at least 3001 bytes. That it passes
  // uncut shows the limit counts characters, not bytes.
  const std::string exact(2999, 'a');
  in.instructions = AgentKit::ProjectInstructions::Loaded{"AGENTS.md", exact + "é", 0, false};
  in.compact = true;
  EXPECT_NE(AP::build(in).find(exact + "é\n\nProject files:"), std::string::npos);
  // Character 3001 goes over the limit: the text is cut back to 3000 and a note names the file
  // that holds the rest.
  in.instructions->content += "b";
  EXPECT_NE(AP::build(in).find(exact + "é\n… (cut; read AGENTS.md for the rest)\n\nProject files:"), std::string::npos);
  in.compact = false;
  // The full prompt keeps the same text whole, with the added letter and no note.
  EXPECT_NE(AP::build(in).find(exact + "éb\n\nProject files (depth 2):"), std::string::npos);
}

TEST(AgentPromptTest, ListingLimitsAndEmptyProjects) {
  TestSupport::TempDirectory dir;
  AgentKit::ProjectRoot empty(dir.path());
  auto in = AP::Inputs{.root = empty};
  in.compact = true;
  // The listing is the last part of the prompt, which is why the end of the text can be checked.
  EXPECT_TRUE(AP::build(in).ends_with("\n\nProject files:\n(empty)"));
  in.compact = false;
  EXPECT_TRUE(AP::build(in).ends_with("\n\nProject files (depth 2):\n(empty)"));

  // 60 entries: ten folders of five files each.
  for (int f = 0; f < 10; ++f)
    for (int i = 0; i < 5; ++i) putPromptFile(dir.path(), "d" + std::to_string(f) + "/f" + std::to_string(i));
  // Folders count as entries too: 10 folders and 50 files make exactly 60. Lines are joined
  // without a final newline, hence 59 newlines and no cut.
  auto listing = AP::projectListing(empty, 60);
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 59);
  EXPECT_EQ(listing.find("…"), std::string::npos);
  EXPECT_TRUE(listing.starts_with("d0/\n  f0\n  f1\n"));
  // The 61st entry sorts after d9, so it is the one left out. The note takes a line of its own
  // beyond the limit, which makes 61 lines and 60 newlines.
  putPromptFile(dir.path(), "zz");
  listing = AP::projectListing(empty, 60);
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 60);
  EXPECT_TRUE(listing.ends_with("\nd9/\n  f0\n  f1\n  f2\n  f3\n  f4\n… (more files; use list_files)"));
  EXPECT_EQ(AP::projectListing(empty, 200).find("…"), std::string::npos);
}

TEST(AgentPromptTest, UnreadableFolderIsMarked) {
  TestSupport::TempDirectory dir;
  // Others may list and enter the project folder itself, so a refusal can only come from the
  // folder inside it.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  putPromptFile(dir.path(), "locked/inside.txt");
  putPromptFile(dir.path(), "open.txt");
  fs::permissions(dir.path() / "open.txt", fs::perms::owner_read | fs::perms::others_read);
  fs::permissions(dir.path() / "locked", fs::perms::owner_all);
  // Permission bits do not stop root: the listing is made by an unprivileged child.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    // The group is changed first, since a process that has given up the root user may no longer
    // change its group. Status 77 tells the parent that the change of user failed.
    if (::getuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) _exit(77);
    auto text = AP::projectListing(AgentKit::ProjectRoot(dir.path()), 60);
    if (::write(out[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(1);
    // Leaves without running destructors or exit handlers. A normal return would carry on with the
    // test in the child and delete the temporary directory the parent still uses.
    _exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  // Read returns 0 once no write end is open, so the parent had to close its own copy above or
  // this loop would never finish. Reading before waiting also keeps the child from blocking on a
  // full pipe.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only if the child ended normally, so this is checked before the
  // status is read.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop to an unprivileged user here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The unreadable folder stays in the listing with a mark, and the listing carries on with the
  // entries after it.
  EXPECT_EQ(text, "locked/ (permission denied, contents unknown)\nopen.txt");
}

TEST(AgentPromptTest, OperatingSystemLine) {
  const auto os = AP::osVersion();
  EXPECT_NE(os.find("Linux "), std::string::npos) << os;
  TestSupport::TempDirectory dir;
  auto in = AP::Inputs{.root = AgentKit::ProjectRoot(dir.path())};
  // build() does not look up the system by itself: a caller that leaves the version unset gets an
  // empty OS line.
  EXPECT_NE(AP::build(in).find("\nOS: \n"), std::string::npos);
}

}  // namespace
