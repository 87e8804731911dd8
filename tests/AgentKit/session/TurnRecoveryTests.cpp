// The turn's recovery rules: announced actions and claimed commits, result
// and reply budgets, the reading of engine errors, and the call key.
#include <AgentKit/session/AgentSession.hpp>
#include <AgentKit/session/TurnRecovery.hpp>

#include <EngineKit/EngineClientError.hpp>

#include <gtest/gtest.h>

#include <stdexcept>

namespace TurnRecoveryTests {

namespace TR = AgentKit::TurnRecovery;
using AgentKit::AgentSession;
using EngineKit::ChatMessage;
using EngineKit::ChatRole;
using EngineKit::ChatToolCall;
using EngineKit::EngineClientError;

// Takes the error by value and by its own type, because std::make_exception_ptr stores a copy of
// the static type. A std::exception parameter here would slice an EngineClientError and lose what
// the classification reads.
template <class E>
std::exception_ptr recoveryError(E error) {
  return std::make_exception_ptr(std::move(error));
}

TEST(TurnRecovery, AnnouncedActions) {
  const std::vector<std::pair<std::string, bool>> cases{
      {"I will now run the tests.", true},
      {"Done. I'll now update the README.", true},
      {"I\u2019ll now commit.", true},
      {"**Next I'll run it**", true},
      {"Fixed the bug.\n\nNow let me check the tests \u2026", true},
      {"If you want, I will now add tests.", false},
      {"Shall I proceed?", false},
      {"", false},
      {"  \n\t ", false},
      {"I will now do this.\nHere is the plan:", false},
      {"All done. Let me know if you need more.", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(TR::announcesAction(text), expected) << text;
}

TEST(TurnRecovery, ClaimedCommits) {
  // The same sentence is judged against different tool calls below, so the calls alone change the
  // answer.
  const std::string claim = "I committed the change to the git repository.";
  EXPECT_TRUE(TR::claimsCommit(claim, {}));
  EXPECT_TRUE(TR::claimsCommit("Done!\nThe commit was made with the message \u201cfix\u201d.", {}));
  EXPECT_FALSE(TR::claimsCommit("The change was not committed to git.", {}));
  // A bare "Committed." says nothing about git or a commit message, so it is too vague to count as
  // a claim.
  EXPECT_FALSE(TR::claimsCommit("Committed.", {}));
  EXPECT_FALSE(TR::claimsCommit("I haven\u2019t committed anything to git.", {}));

  // A git_commit call among the messages backs the claim, even with empty arguments and no result
  // message after it.
  ChatMessage commit(ChatRole::assistant, "", std::vector{ChatToolCall("c1", {"git_commit", "{}"})});
  EXPECT_FALSE(TR::claimsCommit(claim, {commit}));
  // A shell call counts as well, but through its command text: "git commit -m x" backs the claim,
  // and "ls" below doesn't.
  ChatMessage shell(ChatRole::assistant, "",
                    std::vector{ChatToolCall("c1", {"run_command", R"({"command":"git commit -m x"})"})});
  EXPECT_FALSE(TR::claimsCommit(claim, {shell}));
  ChatMessage other(ChatRole::assistant, "", std::vector{ChatToolCall("c1", {"run_command", R"({"command":"ls"})"})});
  EXPECT_TRUE(TR::claimsCommit(claim, {other}));
}

TEST(TurnRecovery, Budgets) {
  // The limit follows the context size between a floor of 4000 and a cap of 60000: 2048 is raised,
  // 8192 passes unchanged, 131072 is cut.
  for (auto [context, expected] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{2048, 4000}, {8192, 8192}, {131072, 60000}})
    EXPECT_EQ(TR::toolResultLimit(context), expected) << context;
  // Half the context, held between 2048 and 32768. 4095 would halve to 2047, so that row shows the
  // floor at work; 131072 would halve to 65536 and meets the cap.
  for (auto [context, expected] :
       std::vector<std::pair<std::int64_t, std::int64_t>>{{4095, 2048}, {4096, 2048}, {8192, 4096}, {131072, 32768}})
    EXPECT_EQ(TR::replyTokenLimit(context), expected) << context;

  // One message of 388 characters is estimated at 388 / 4 + 4 = 101 tokens.
  const std::vector<ChatMessage> added{ChatMessage(ChatRole::user, std::string(388, 'a'))};
  // Without a known earlier prompt size there is no projection, rather than one built from the
  // added messages alone.
  EXPECT_EQ(TR::projectedPromptTokens(std::nullopt, added, 1.5), std::nullopt);
  // The scale applies to the added estimate and not to the known 1000: 101 * 1.5 = 151.5, and
  // 1151.5 rounds up to 1152.
  EXPECT_EQ(TR::projectedPromptTokens(1000, added, 1.5), 1152);
  EXPECT_EQ(TR::projectedPromptTokens(1000, {}, 1.5), 1000);

  struct BudgetCase {
    std::int64_t reserved;
    double scale;
    std::int64_t maximum;
    std::int64_t expected;
  };
  // The rows fit a third of the free tokens at four characters each, with whole tokens only. 8000
  // reserved leaves 24768, a third is 8256, giving 33024. Scale 2 doubles the reserve and halves
  // the share: 16768 / 3 / 2 is 2794 whole tokens, giving 11176. With 32700 reserved the result
  // would be 88, so the floor of 800 applies, yet never above the maximum of 500. A reserve of 0,
  // or one beyond the context, yields the maximum.
  for (const BudgetCase& c : std::vector<BudgetCase>{{8000, 1, 60000, 33024},
                                                     {32000, 1, 60000, 1024},
                                                     {32700, 1, 60000, 800},
                                                     {0, 1, 60000, 60000},
                                                     {40000, 1, 60000, 60000},
                                                     {8000, 1, 500, 500},
                                                     {32700, 1, 500, 500},
                                                     {0, 1, 500, 500},
                                                     {8000, 2, 60000, 11176}}) {
    EXPECT_EQ(AgentSession::toolResultBudget(c.reserved, c.scale, 32768, c.maximum), c.expected)
        << c.reserved << " " << c.scale << " " << c.maximum;
  }
}

TEST(TurnRecovery, EngineErrorsAreClassifiedAndWorded) {
  const std::string overflowText =
      "This conversation no longer fits in the model's context, even after summarising it. Start a new session, or "
      "load the model with a larger context.";
  struct ErrorCase {
    std::exception_ptr error;
    TR::Failure failure;
    std::string message;
    bool parseFailure;
  };
  // The text can outrank the status: HTTP 400 is fatal unless it speaks of the context, and then a
  // fixed message replaces the engine's words. Parse failures are found by wording in any letter
  // case, and "expected schema" must not pass for "expected format". An exception of another type
  // is fatal and keeps its own text.
  const std::vector<ErrorCase> cases{
      {recoveryError(EngineClientError::http(503)), TR::Failure::transient, "The engine answered with HTTP 503.",
       false},
      {recoveryError(EngineClientError::http(503, "busy")), TR::Failure::transient, "busy (HTTP 503)", false},
      {recoveryError(EngineClientError::http(400, "the prompt exceeds the available context")),
       TR::Failure::contextOverflow, overflowText, false},
      {recoveryError(EngineClientError::http(400, "bad input")), TR::Failure::fatal, "bad input (HTTP 400)", false},
      {recoveryError(EngineClientError::server("Failed to PARSE tool call")), TR::Failure::transient,
       "Failed to PARSE tool call", true},
      {recoveryError(EngineClientError::http(500, "Output does not match the expected format")), TR::Failure::transient,
       "Output does not match the expected format (HTTP 500)", true},
      {recoveryError(EngineClientError::server("does not match the expected schema")), TR::Failure::transient,
       "does not match the expected schema", false},
      {recoveryError(EngineClientError::malformedChunk("{")), TR::Failure::transient,
       "The engine sent a reply that could not be read.", false},
      {recoveryError(std::runtime_error("disk on fire")), TR::Failure::fatal, "disk on fire", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TR::classify(c.error), c.failure) << c.message;
    EXPECT_EQ(TR::message(c.error), c.message);
    EXPECT_EQ(TR::isToolCallParseFailure(c.error), c.parseFailure) << c.message;
  }
}

TEST(TurnRecovery, CallKeysIgnoreMemberOrderAndSpacing) {
  // Member order is ignored at the nested level too, not just at the top.
  EXPECT_EQ(AgentSession::normalizedArguments(R"({"b": 1, "a": {"y": [1, 2], "x": "s"}})"),
            AgentSession::normalizedArguments("{\n  \"a\":{\"x\":\"s\",\"y\":[1,2]},\"b\":1}"));
  EXPECT_NE(AgentSession::normalizedArguments(R"({"a": 1})"), AgentSession::normalizedArguments(R"({"a": 2})"));
  // Text that isn't JSON is only trimmed, so it can still serve as a key.
  EXPECT_EQ(AgentSession::normalizedArguments(" not json \n"), "not json");
  EXPECT_EQ(AgentSession::normalizedArguments(" \"text\" "), "\"text\"");
  EXPECT_EQ(AgentSession::normalizedArguments("[1, 2]"), "[1,2]");
  // Arguments a model nested 100,000 levels deep are kept as text, not
  // walked into a tree whose copy and destruction would exhaust the stack.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  // The brackets balance, so this is well-formed JSON and its depth alone keeps it from being
  // normalised.
  EXPECT_EQ(AgentSession::normalizedArguments(deep), deep);
}

}  // namespace TurnRecoveryTests
