/*
 * Checks how old tool results are shortened so that a conversation fits its token budget. The
 * tests cover the token estimate, the one-line summary that stands in for a result, and trim,
 * which swaps results for such summaries from the oldest on until the budget is met. The budget is
 * the context length times the given fraction, so 8,192 at 0.75 allows 6,144 tokens. Everything
 * works on plain message values, with no engine and no files.
 */
#include <AgentKit/context/ContextTrimmer.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using AgentKit::ContextTrimmer::estimatedTokens;
using AgentKit::ContextTrimmer::summary;
using AgentKit::ContextTrimmer::trim;
using EngineKit::ChatMessage;
using EngineKit::ChatRole;
using EngineKit::ChatToolCall;

ChatMessage trimUser(std::string text) { return ChatMessage(ChatRole::user, std::move(text)); }
// The content is empty, so besides the fixed four tokens only the function name and the arguments
// add to the estimate.
ChatMessage trimCalling(std::string id, std::string name, std::string arguments) {
  return ChatMessage(ChatRole::assistant, "",
                     std::vector<ChatToolCall>{{std::move(id), {std::move(name), std::move(arguments)}}});
}
ChatMessage trimResult(std::string id, std::string content) {
  return ChatMessage(ChatRole::tool, std::move(content), std::nullopt, std::move(id));
}

TEST(ContextTrimmer, EstimatesCharactersOfContentAndCallsPlusFourPerMessage) {
  EXPECT_EQ(estimatedTokens({}), 0);
  // Even an empty message costs four tokens, while an empty list costs nothing.
  EXPECT_EQ(estimatedTokens({trimUser("")}), 4);
  // "e" with a combining accent is one character; names and arguments count.
  EXPECT_EQ(estimatedTokens({trimUser("abcde\u0301fgh")}), 8 / 4 + 4);
  // Nine characters of name and twelve of arguments make 21, which is 5 after integer division,
  // plus 4 for the message.
  EXPECT_EQ(estimatedTokens({trimCalling("c1", "read_file", R"({"path":"a"})")}), (9 + 12) / 4 + 4);
}

TEST(ContextTrimmer, SummariesSayWhatEachCallDid) {
  struct Case {
    std::string name, arguments, content, expected;
  };
  // Lines are counted as line feeds plus one, so "a\nb\n" has 3. Commands are cut to 80 characters
  // and followed by the first non-empty line of output. The git_commit and file-changing tools
  // show that line alone, or a fixed phrase when there is none. Unknown tools and arguments that
  // are not JSON get the general text with a line count.
  const std::vector<Case> cases{
      {"read_file", R"({"path":"notes.txt"})", "a\nb\nc", "[trimmed] read notes.txt, 3 lines shown"},
      {"read_file", R"({"path":"notes.txt"})", "a\nb\n", "[trimmed] read notes.txt, 3 lines shown"},
      {"list_files", R"({"path":"src","glob":"*.c"})", "a\nb", "[trimmed] listed src (*.c), 2 entries"},
      {"list_files", R"({"path":"src"})", "a", "[trimmed] listed src, 1 entries"},
      {"search", R"({"pattern":"fo+"})", "x", "[trimmed] searched /fo+/, 1 result lines"},
      {"glob", R"({"pattern":"**/*.h"})", "x\ny", "[trimmed] glob **/*.h, 2 matches"},
      {"run_command", R"({"command":"make"})", "", "[trimmed] ran `make`: "},
      {"run_command", R"({"command":")" + std::string(100, 'm') + R"("})", "\n\nok\nmore",
       "[trimmed] ran `" + std::string(80, 'm') + "`: ok"},
      {"todo_write", R"({"items":[{"content":"a","status":"pending"}]})", "x", "[trimmed] updated todo list"},
      {"git_status", "{}", "a\nb", "[trimmed] git status, 2 lines"},
      {"git_diff", R"({"path":"a.c"})", "x", "[trimmed] git diff a.c, 1 lines"},
      {"git_diff", "{}", "x", "[trimmed] git diff, 1 lines"},
      {"git_log", "{}", "a\nb\nc", "[trimmed] git log, 3 commits"},
      {"list_skills", "{}", "x", "[trimmed] listed skills"},
      {"read_skill", R"({"name":"review"})", "x", "[trimmed] read skill review"},
      {"explore", R"({"tasks":["a","b"]})", "x", "[trimmed] explored 2 sub-tasks"},
      {"git_commit", R"({"message":"m"})", "", "[trimmed] git commit"},
      {"git_commit", R"({"message":"m"})", "\n[main 1a2b] m\n", "[trimmed] [main 1a2b] m"},
      {"write_file", R"({"path":"a","content":"b"})", "", "[trimmed] file change"},
      {"edit_file", R"({"path":"a","old":"b","new":"c"})", "\nEdited a\n", "[trimmed] Edited a"},
      {"make_pdf", "{}", "x\ny", "[earlier tool result trimmed: 2 lines]"},
      {"read_file", "{not json", "x", "[earlier tool result trimmed: 1 lines]"},
  };
  for (const auto& c : cases) {
    ChatToolCall call{"c1", {c.name, c.arguments}};
    EXPECT_EQ(summary(trimResult("c1", c.content), &call), c.expected) << c.name << " " << c.arguments;
  }
  // Without its call a result can only be described by its number of lines.
  EXPECT_EQ(summary(trimResult("c1", "a\nb"), nullptr), "[earlier tool result trimmed: 2 lines]");
}

TEST(ContextTrimmer, UnderBudgetNothingChanges) {
  // The long result is about 1,000 tokens against a budget of 75,000, so even an old result from
  // an earlier turn stays whole.
  std::vector<ChatMessage> messages{trimUser("go"), trimCalling("c1", "read_file", R"({"path":"a"})"),
                                    trimResult("c1", std::string(4000, 'x')), trimUser("next")};
  EXPECT_EQ(trim(messages, 100'000, std::nullopt, 0.75), messages);
}

TEST(ContextTrimmer, TrimsOldResultsButNeverTheCurrentTurns) {
  // The user message "now" starts the current turn: results before it may be trimmed, the one
  // after it may not. The id "nobody" matches no call, so that result gets the general text.
  std::vector<ChatMessage> messages{trimUser("go"),
                                    trimCalling("c1", "read_file", R"({"path":"a.txt"})"),
                                    trimResult("c1", std::string(4000, 'x')),
                                    trimResult("nobody", std::string(4000, 'y')),
                                    trimResult("c1", "ok"),
                                    trimUser("now"),
                                    trimCalling("c2", "read_file", R"({"path":"b.txt"})"),
                                    trimResult("c2", std::string(4000, 'z'))};
  // The budget is 75 tokens, but the protected last result alone is about 1,000. Trim does what it
  // can and returns a list that is still too long.
  auto trimmed = trim(messages, 100, std::nullopt, 0.75);
  EXPECT_EQ(trimmed[2].content, "[trimmed] read a.txt, 1 lines shown");
  // The id must survive trimming, or the result would no longer belong to its call.
  EXPECT_EQ(trimmed[2].toolCallID, "c1");
  EXPECT_EQ(trimmed[3].content, "[earlier tool result trimmed: 1 lines]");
  EXPECT_EQ(trimmed[4].content, "ok") << "shorter than its summary";
  EXPECT_EQ(trimmed[7].content, messages[7].content) << "the current turn stays whole though over budget";
}

TEST(ContextTrimmer, AReportedCountAboveTheEstimateDrivesTheTrim) {
  // Budget 6,144; each trimmed result frees (2000 - 35) / 4 = 491 tokens of
  // the reported 7,000: two are needed.
  std::vector<ChatMessage> messages{trimUser("go")};
  for (int i = 0; i < 4; ++i) {
    messages.push_back(trimCalling("c" + std::to_string(i), "read_file", R"({"path":"a.txt"})"));
    messages.push_back(trimResult("c" + std::to_string(i), std::string(2000, 'x')));
  }
  messages.push_back(trimUser("now"));
  // The estimate is only 2,064 tokens, so without the reported count nothing would be trimmed.
  ASSERT_LT(estimatedTokens(messages), 6144);
  // One trimmed result brings 7,000 down to 6,509, still above 6,144; the second brings it to
  // 6,018, and the later two stay whole.
  auto trimmed = trim(messages, 8192, 7000, 0.75);
  EXPECT_EQ(trimmed[2].content, "[trimmed] read a.txt, 1 lines shown");
  EXPECT_EQ(trimmed[4].content, "[trimmed] read a.txt, 1 lines shown");
  EXPECT_EQ(trimmed[6].content, messages[6].content);
  EXPECT_EQ(trimmed[8].content, messages[8].content);
  // A count equal to the budget is not over it, so nothing changes.
  EXPECT_EQ(trim(messages, 8192, 6144, 0.75), messages);
}

}  // namespace
