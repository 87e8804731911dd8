// The agent-session records: the readings of the create body, the shell mode
// a caller gets, paging by the message cursor, the keys written for bare
// records, and each error as its HTTP answer.
#include <APIServerKit/agent/HeadlessAgentAPI.hpp>
#include <APIServerKit/agent/HeadlessAgentJSON.hpp>
#include <APIServerKit/core/APIError.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>

#include <gtest/gtest.h>

using namespace APIServerKit;
using namespace APIServerKit::HeadlessAgentAPI;
namespace JSONText = APIServerKit::HeadlessAgentJSON;

// A prompt that is a string wins, even an empty one. Without it, or with null, the text of the
// last user message is taken. The role must be exactly user, so User in capitals doesn't count.
TEST(HeadlessAgentRecords, CreateBodyReadings) {
  struct Case {
    const char* body;
    std::string prompt;
  };
  // In the row with parts, first and second are joined by a line break. The second needs no type,
  // while the image and the part without text add nothing. In the row with type 7 the malformed
  // part spoils the whole content, so the prompt is empty and not x.
  const std::vector<Case> cases = {
      {R"({"prompt":"","messages":[{"role":"user","content":"from messages"}]})", ""},
      {R"({"prompt":null,"messages":[{"role":"user","content":"from messages"}]})", "from messages"},
      {R"({"messages":[{"role":"user","content":"one"},{"role":"assistant","content":"a"},
                       {"role":"user","content":"two"}]})",
       "two"},
      {R"({"messages":[{"role":"assistant","content":"a"},{"role":"User","content":"capital"}]})", ""},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"first"},
          {"type":"image_url","image_url":{"url":"x"}},{"text":"second"},{"type":"text"}]}]})",
       "first\nsecond"},
      {R"({"messages":[{"role":"user","content":42}]})", ""},
      {R"({"messages":[{"role":"user"}]})", ""},
      {R"({"messages":[{"role":"user","content":[{"type":"text","text":"x"},{"type":7}]}]})", ""},
      {R"({"project_path":"~/p"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(JSONText::read<CreateSessionRequest>(c.body).prompt, c.prompt);
  }

  // The field named extra is ignored on reading and missing when written back. The identifier is
  // read in lower case and written in upper case, and the keys come out in alphabetical order.
  auto full = JSONText::read<CreateSessionRequest>(
      R"({"project_id":"e621e1f8-c36c-495a-93fc-0c247a3e6e5f","project_path":"/p","prompt":"hi","model":"m",
          "shell_mode":"ask","agent":"rev","extra":1})");
  EXPECT_EQ(full.projectID->uuidString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(full.projectPath, "/p");
  EXPECT_EQ(full.model, "m");
  EXPECT_EQ(full.shellMode, "ask");
  EXPECT_EQ(full.agent, "rev");
  EXPECT_EQ(JSONText::text(full),
            R"({"agent":"rev","model":"m","project_id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","project_path":"/p",)"
            R"("prompt":"hi","shell_mode":"ask"})");

  // Bodies that fail as a whole.
  for (const char* bad : {R"({"messages":[{"content":"no role"}]})", R"({"prompt":3})", R"({"project_id":"nope"})",
                          R"({"messages":{"role":"user"}})", "", "[1]", R"({"model":false})"}) {
    SCOPED_TRACE(bad);
    // These must throw and not fall back to defaults. A message without content was accepted above
    // with an empty prompt, but one without a role fails the whole body.
    EXPECT_THROW(JSONText::read<CreateSessionRequest>(bad), OrvaneCore::DecodingError);
  }
}

// Off holds for every caller, while allow_all and auto_review need elevation and otherwise drop to
// ask. A missing or unknown mode becomes ask even for an elevated caller. Letter case doesn't
// matter.
TEST(HeadlessAgentRecords, EffectiveShellModeTable) {
  struct Case {
    std::optional<std::string> requested;
    bool elevated;
    std::string mode;
  };
  const std::vector<Case> cases = {
      {"ALLOW_ALL", true, "allow_all"},
      {"ALLOW_ALL", false, "ask"},
      {"Off", true, "off"},
      {"Off", false, "off"},
      {std::nullopt, true, "ask"},
      {std::nullopt, false, "ask"},
      {"auto_review", true, "auto_review"},
      {"auto_review", false, "ask"},
      {"everything", true, "ask"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested.value_or("(none)") + (c.elevated ? " elevated" : ""));
    EXPECT_EQ(effectiveShellMode(c.requested, c.elevated), c.mode);
  }
}

TEST(HeadlessAgentRecords, PageTable) {
  SessionStatus status;
  status.sessionID = OrvaneCore::UUID::random();
  status.status = "finished";
  for (int i = 0; i < 5; ++i) status.messages.push_back({"user", std::to_string(i), {}, {}, {}});
  // The stored 99 isn't the number of messages, so the 5 expected below has to be worked out by
  // page() itself.
  status.nextCursor = 99;
  struct Case {
    std::optional<std::int64_t> after;
    std::size_t kept;
  };
  // The cursor is the number of messages already seen: after 3 leaves messages 3 and 4. No cursor
  // or a negative one keeps all five, and one past the end, such as 9, gives an empty page instead
  // of an error.
  for (const auto& c : std::vector<Case>{{std::nullopt, 5}, {3, 2}, {-1, 5}, {9, 0}, {5, 0}, {0, 5}}) {
    auto paged = status.page(c.after);
    EXPECT_EQ(paged.nextCursor, 5);
    ASSERT_EQ(paged.messages.size(), c.kept);
    // An empty page has no last message to look at. Where there is one, finding 4 at the end shows
    // that the cut was made at the front.
    if (c.kept) {
      EXPECT_EQ(paged.messages.back().content, "4");
    }
  }
}

TEST(HeadlessAgentRecords, BareRecordsWriteOnlyTheirKeys) {
  SessionStatus bare;
  bare.sessionID = *OrvaneCore::UUID::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  bare.status = "finished";
  // Unset optional fields leave no key behind, but messages is written even when it is empty.
  EXPECT_EQ(JSONText::text(bare),
            R"({"messages":[],"session_id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","status":"finished"})");
  EXPECT_EQ(JSONText::text(ProgressEvent::doneEvent("finished")), R"({"status":"finished","type":"done"})");
  EXPECT_EQ(JSONText::text(ProgressEvent::doneEvent("failed", "x")),
            R"({"error":"x","status":"failed","type":"done"})");

  // Full records come back as they went.
  SessionStatus full = bare;
  // The tool call's arguments are JSON inside a string, so their quotes must survive being escaped
  // and read back. The tool message carries the identifier c1 that ties it to that call.
  full.messages = {{"assistant", "", std::vector<Message::ToolCall>{{"c1", "write_file", R"({"path":"a"})"}}, {}, {}},
                   {"tool", "ok", {}, "c1", "write_file"}};
  full.pendingApproval = PendingApproval{"c2", "command", "ls (in /p)"};
  full.error = "bad";
  full.nextCursor = 2;
  full.generationMetrics = GenerationMetrics{12.5, 100.0, 1235, 40, 7, 3};
  EXPECT_EQ(JSONText::read<SessionStatus>(JSONText::text(full)), full);
  auto event = ProgressEvent::approvalNeededEvent(PendingApproval{"c2", "file_change", "Write a"});
  EXPECT_EQ(JSONText::read<ProgressEvent>(JSONText::text(event)), event);
  auto metrics = ProgressEvent::metricsEvent(GenerationMetrics{1.0, {}, {}, 2, {}, {}});
  // Two of the six metrics are set and just those two are written. The rate 1.0 keeps its decimal
  // point, while the token count stays a whole number.
  EXPECT_EQ(JSONText::text(metrics), R"({"metrics":{"prompt_tokens":2,"tokens_per_second":1.0},"type":"metrics"})");
  SessionResponse response{bare.sessionID, "running", "ask", true, "m"};
  EXPECT_EQ(JSONText::read<SessionResponse>(JSONText::text(response)), response);
  ProjectList list{"list", {{bare.sessionID, "Site"}}};
  EXPECT_EQ(JSONText::read<ProjectList>(JSONText::text(list)), list);
}

// The table runs every error through apiError() and then through the OpenAI-style body, so status,
// code and message are checked on the error and the JSON form on the reply.
TEST(HeadlessAgentRecords, ErrorsAsTheirAnswers) {
  struct Case {
    HeadlessAgentError error;
    unsigned status;
    std::optional<std::string> code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {HeadlessAgentError::sessionNotFound(), 404, "session_not_found", "No such agent session."},
      {HeadlessAgentError::projectNotFound(), 404, "project_not_found", "No such project."},
      {HeadlessAgentError::noPendingApproval(), 409, "no_pending_approval",
       "The session isn't waiting for an approval."},
      {HeadlessAgentError::busy("wait"), 409, "session_busy", "wait"},
      {HeadlessAgentError::invalid("bad"), 400, std::nullopt, "bad"},
      {HeadlessAgentError::modelCannotCode("no"), 422, "model_cannot_code", "no"},
      {HeadlessAgentError::approvalNotAllowed(), 403, "approval_not_allowed", std::string(approvalNotAllowedMessage)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const APIError e = c.error.apiError();
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    // None of these errors suggests a waiting time, not even the busy one.
    EXPECT_FALSE(e.retryAfter);
    const auto body = OrvaneCore::JSON::parse(e.response(APIFlavor::openAI).body);
    // The code must be a JSON null exactly when the error has none, as with invalid.
    EXPECT_EQ(body["error"]["code"].is_null(), !c.code);
    EXPECT_EQ(body["error"]["type"], c.status == 403 ? "authentication_error" : "invalid_request_error");
  }
  EXPECT_EQ(HeadlessAgentError::invalid("a"), HeadlessAgentError::invalid("a"));
  // Equality looks at the kind of error as well as at its message.
  EXPECT_NE(HeadlessAgentError::invalid("a"), HeadlessAgentError::busy("a"));
}
