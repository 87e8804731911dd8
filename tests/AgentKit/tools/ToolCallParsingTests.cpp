/*
 * Pins how the raw name and argument text of a tool call become either a typed invocation or an
 * error message. One large table runs ToolInvocation::parse and compares invocations by value and
 * messages word for word, so rewording a message means changing its row. Two smaller tests cover
 * the risk value, which is returned beside the invocation, and argument text that a careless
 * parser could choke on.
 */
#include <AgentKit/tools/ToolInvocation.hpp>

#include <gtest/gtest.h>

#include <string>
#include <variant>

using namespace AgentKit;
using I = ToolInvocation;

namespace {

// The unknown-tool message lists the tools in exactly this order, so adding, renaming or moving a
// tool changes this string as well.
const char* const allNames =
    "list_files, read_file, search, write_file, edit_file, delete_file, run_command, todo_write, git_status, git_diff, "
    "git_log, list_skills, read_skill, read_session, glob, explore, multi_edit, git_commit, apply_patch, delegate";

using Expected = std::variant<ToolInvocation, std::string>;

// Builds a JSON array of `count` equal edits, used to stand on both sides of the limit: 50 parse,
// 51 are refused.
std::string edits(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += std::string(i ? "," : "") + R"({"old": "a", "new": "b"})";
  return out + "]";
}

// Shows that the message limit counts characters, not bytes: 4000 of them take 8000 bytes and
// still pass, while 4001 fail.
std::string commit(std::size_t characters) {
  std::string message;
  for (std::size_t i = 0; i < characters; ++i) message += "é";  // two bytes, one character
  return R"({"message": ")" + message + R"("})";
}

// The parsed form of edits(50); the JSON leaves out replace_all, which must come back as false.
std::vector<FileEdit> fiftyEdits() { return std::vector<FileEdit>(50, FileEdit{"a", "b", false}); }

}  // namespace

// Names are trimmed but keep their letter case, so "read_file " is known and "Read_file" is not.
// Blank argument text counts as an empty object: git_status accepts it, and read_file goes on to
// complain about its missing path. `risk` is accepted by a tool that does not list it, which is
// why the row with z, b and risk names 'b', the first unknown key in sorted order.
TEST(ToolCallParsing, Table) {
  struct Case {
    // Blanks inside values are kept where they may matter: the pattern " a " and the command " ls
    // " come back untouched. Commit messages, delegated tasks and agent names are trimmed, and the
    // agent name "none" in any case means no agent.
    std::string name, arguments;
    // A row wrapped in I(...) expects that invocation; a row with bare text expects an error with
    // that message.
    Expected expected;
  };
  // Integers may arrive as text or as whole floats: " +7 " is 7 and 2.0 is 2, but 2.5 is refused.
  // 9223372036854775808.0 is 2^63, one past the largest 64-bit value, so it fails, while its
  // negative is exactly INT64_MIN and passes in read_session, which sets no lower bound on offset.
  // For replace_all the text "TRUE" is true and "yes" is false; the number 1 is an error in
  // edit_file but plain false inside a multi_edit entry.
  const Case cases[] = {
      // Names and argument text.
      {"read_file ", R"({"path": "a"})", I(I::ReadFile{"a", {}, {}})},
      {"\tgit_status", "", I(I::GitStatus{})},
      {"Read_file", "{}", std::string("Unknown tool 'Read_file'. Available tools: ") + allNames + "."},
      {"web_search", "{}", std::string("Unknown tool 'web_search'. Available tools: ") + allNames + "."},
      {"git_status", " \n\t ", I(I::GitStatus{})},
      {"read_file", "  \n", "read_file needs a string argument 'path'."},
      {"read_file", "[1]", "Arguments for read_file must be a JSON object."},
      {"read_file", "\"text\"", "Arguments for read_file must be a JSON object."},
      {"search", "{path: x}",
       "Arguments for search are not valid JSON. Send a JSON object such as {\"path\": \"README.md\"}."},
      // Unknown arguments: the first in sorted order is named.
      {"git_status", R"({"z": 1, "b": 2, "risk": "low"})", "git_status has no argument 'b'. Arguments: ."},
      {"read_file", R"({"path": "a", "Path": "b"})",
       "read_file has no argument 'Path'. Arguments: limit, offset, path."},
      {"delegate", R"({"task": "t", "agent": "x"})", I(I::Delegate{"t", "x"})},
      {"read_file", R"({"path": "a", "agent": "x"})",
       "read_file has no argument 'agent'. Arguments: limit, offset, path."},
      // Integers.
      {"read_file", R"({"path": "a", "offset": "5"})", I(I::ReadFile{"a", 5, {}})},
      {"read_file", R"({"path": "a", "offset": " +7 ", "limit": "-0"})", "'limit' must be at least 1."},
      {"read_file", R"({"path": "a", "offset": 2.0})", I(I::ReadFile{"a", 2, {}})},
      {"read_file", R"({"path": "a", "offset": 2.5})", "'offset' must be an integer."},
      {"read_file", R"({"path": "a", "offset": "five"})", "'offset' must be an integer."},
      {"read_file", R"({"path": "a", "offset": ""})", "'offset' must be an integer."},
      {"read_file", R"({"path": "a", "offset": "+-3"})", "'offset' must be an integer."},
      {"read_file", R"({"path": "a", "offset": "99999999999999999999"})", "'offset' must be an integer."},
      {"read_file", R"({"path": "a", "offset": true})", "'offset' must be an integer."},
      {"read_file", R"({"path": "a", "offset": 0})", "'offset' is 1-based and must be at least 1."},
      {"read_file", R"({"path": "a", "offset": null})", I(I::ReadFile{"a", {}, {}})},
      {"read_session", R"({"session_id": "s", "offset": 9223372036854775808.0})", "'offset' must be an integer."},
      {"read_session", R"({"session_id": "s", "offset": -9223372036854775808.0})",
       I(I::ReadSession{"s", INT64_MIN, {}})},
      {"read_session", R"({"session_id": "s", "limit": 1e300})", "'limit' must be an integer."},
      {"git_log", R"({"limit": 0})", "'limit' must be at least 1."},
      {"git_log", R"({"limit": 500})", I(I::GitLog{500})},
      // Strings.
      {"read_file", R"({"path": 7})", I(I::ReadFile{"7", {}, {}})},
      {"read_file", R"({"path": true})", "'path' must be a string."},
      {"list_files", "", I(I::ListFiles{".", {}})},
      {"search", R"({"pattern": ""})", "'pattern' is empty."},
      {"search", R"({"pattern": " a ", "glob": "*.c"})", I(I::Search{" a ", "*.c"})},
      {"glob", R"({"pattern": ""})", "'pattern' is empty."},
      // Booleans.
      {"edit_file", R"({"path": "f", "old": "a", "new": "", "replace_all": "TRUE"})",
       I(I::EditFile{"f", "a", "", true})},
      {"edit_file", R"({"path": "f", "old": "a", "new": "b", "replace_all": "yes"})",
       I(I::EditFile{"f", "a", "b", false})},
      {"edit_file", R"({"path": "f", "old": "a", "new": "b", "replace_all": 1})",
       "'replace_all' must be true or false."},
      {"edit_file", R"({"path": "f", "old": "", "new": "b"})", "'old' is empty. To create a file use write_file."},
      {"edit_file", R"({"old": "a"})", "edit_file needs a string argument 'path'."},
      {"git_diff", R"({"staged": "true"})", I(I::GitDiff{{}, true})},
      // Commands.
      {"run_command", R"({"command": " \n "})", "'command' is empty."},
      {"run_command", R"({"command": " ls ", "timeout_s": 0})", "'timeout_s' must be at least 1."},
      {"run_command", R"({"command": " ls ", "timeout_s": "30", "cwd": "src"})", I(I::RunCommand{" ls ", "src", 30})},
      // Explore and delegate.
      {"explore", R"({"tasks": [" ", 3, "one", "two", "three", "four"], "agent": " NONE "})",
       I(I::Explore{{"one", "two", "three"}, {}})},
      {"explore", R"({"tasks": ["a"], "agent": "  "})", I(I::Explore{{"a"}, {}})},
      {"explore", R"({"tasks": ["a"], "agent": " Reviewer "})", I(I::Explore{{"a"}, "reviewer"})},
      {"explore", R"({"tasks": "a"})", "explore needs an array argument 'tasks'."},
      {"explore", R"({"tasks": [" ", 1]})", "explore 'tasks' must contain at least one non-empty string."},
      {"delegate", R"({"task": "  \n"})", "'task' is empty. Say what the sub-agent should do."},
      {"delegate", R"({"task": " do it \n"})", I(I::Delegate{"do it", {}})},
      // Multi-edit.
      {"multi_edit", R"({"path": "f", "edits": )" + edits(50) + "}", I(I::MultiEdit{"f", fiftyEdits()})},
      {"multi_edit", R"({"path": "f", "edits": )" + edits(51) + "}", "multi_edit takes at most 50 edits in one call."},
      {"multi_edit", R"({"path": "f", "edits": []})",
       "multi_edit needs a non-empty array argument 'edits', each {\"old\": …, \"new\": …}."},
      {"multi_edit", R"({"path": "f", "edits": [{"old": "a", "new": "b"}, {"old": "c"}]})",
       "edits[1] must be an object with string 'old' and 'new'."},
      {"multi_edit", R"({"path": "f", "edits": [{"old": "", "new": "b"}]})", "edits[0].old is empty."},
      {"multi_edit",
       R"({"edits": [{"old": "a", "new": "b", "replace_all": "True"}, {"old": "c", "new": "d", "replace_all": 1}]})",
       "multi_edit needs a string argument 'path'."},
      {"multi_edit",
       R"({"path": "f", "edits": [{"old": "a", "new": "b", "replace_all": "True"}, {"old": "c", "new": "d", "replace_all": 1}]})",
       I(I::MultiEdit{"f", {{"a", "b", true}, {"c", "d", false}}})},
      // Commits.
      {"git_commit", commit(4000),
       I(I::GitCommit{[] {
                        std::string m;
                        for (int i = 0; i < 4000; ++i) m += "é";
                        return m;
                      }(),
                      {}})},
      {"git_commit", commit(4001), "'message' is longer than 4000 characters."},
      {"git_commit", R"({"message": " \n "})", "'message' is empty."},
      {"git_commit", R"({"message": " fix \n", "paths": ""})", I(I::GitCommit{"fix", {}})},
      {"git_commit", R"({"message": "fix", "paths": "a.c"})", I(I::GitCommit{"fix", {"a.c"}})},
      {"git_commit", R"({"message": "fix", "paths": ["a.c", ""]})", "'paths' must be a list of strings."},
      {"git_commit", R"({"message": "fix", "paths": 3})", "'paths' must be a list of strings."},
      {"apply_patch", R"({"patch": " \n"})", "'patch' is empty."},
      // Checklists.
      {"todo_write", R"({"items": [{"content": "do"}]})",
       I(I::TodoWrite{{{"1", "do", AgentTodoItem::Status::pending}}})},
      {"todo_write", R"({"items": [{"id": "x", "content": "do", "status": "in_progress"}]})",
       I(I::TodoWrite{{{"x", "do", AgentTodoItem::Status::inProgress}}})},
      {"todo_write", R"({"items": []})", I(I::TodoWrite{{}})},
      {"todo_write", R"({"items": [{"content": "do", "status": "done"}]})",
       "items[0].status must be pending, in_progress, or completed."},
      {"todo_write", R"({"items": [{"content": "do"}, 5]})", "items[1] must be an object."},
      {"todo_write", R"({"items": [{"content": " "}]})", "items[0] needs a non-empty 'content'."},
      {"todo_write", "{}", "todo_write needs an array argument 'items'."},
  };
  for (const auto& c : cases) {
    auto parsed = ToolInvocation::parse(c.name, c.arguments);
    if (auto* expected = std::get_if<ToolInvocation>(&c.expected)) {
      auto* got = std::get_if<ToolInvocation::Parsed>(&parsed);
      // ASSERT, not EXPECT, because `got` is dereferenced next. The streamed message is evaluated
      // just on failure, so its std::get is reached when the result does hold an error.
      ASSERT_TRUE(got) << c.name << " " << c.arguments << ": " << std::get<ToolCallError>(parsed).message();
      EXPECT_EQ(got->invocation, *expected) << c.name << " " << c.arguments;
      EXPECT_EQ(got->invocation.toolName(), expected->toolName());
    } else {
      auto* error = std::get_if<ToolCallError>(&parsed);
      ASSERT_TRUE(error) << c.name << " " << c.arguments << " parsed";
      EXPECT_EQ(error->message(), std::get<std::string>(c.expected)) << c.name << " " << c.arguments;
    }
  }
}

// An unknown word or a non-string risk is treated as no risk given and does not fail the call.
// git_status needs no arguments, so nothing else can affect these rows.
TEST(ToolCallParsing, RiskInAnyCase) {
  struct Case {
    std::string arguments;
    std::optional<CallRisk> risk;
  };
  const Case cases[] = {
      {R"({"risk": "HIGH"})", CallRisk::high},
      {R"({"risk": "Low"})", CallRisk::low},
      {R"({"risk": "medium"})", std::nullopt},
      {R"({"risk": 1})", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = ToolInvocation::parse("git_status", c.arguments);
    ASSERT_TRUE(std::holds_alternative<ToolInvocation::Parsed>(parsed)) << c.arguments;
    EXPECT_EQ(std::get<ToolInvocation::Parsed>(parsed).risk, c.risk) << c.arguments;
  }
}

TEST(ToolCallParsing, HostileArgumentTextIsRefusedNotCrashed) {
  // A parser that recurses once per bracket without a depth limit could run out of stack here. The
  // text must end in the ordinary invalid-JSON message.
  std::string deep(100000, '[');
  auto parsed = ToolInvocation::parse("read_file", deep);
  ASSERT_TRUE(std::holds_alternative<ToolCallError>(parsed));
  EXPECT_EQ(std::get<ToolCallError>(parsed).message(),
            "Arguments for read_file are not valid JSON. Send a JSON object such as {\"path\": \"README.md\"}.");
  // The byte 0xff cannot occur in UTF-8, so the string is malformed although the JSON around it is
  // well formed. The wording of the error is left open.
  parsed = ToolInvocation::parse("read_file", "{\"path\": \"\xff\"}");
  EXPECT_TRUE(std::holds_alternative<ToolCallError>(parsed));
}
