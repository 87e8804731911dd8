// The records that cross the agent-session API of the local server: request
// bodies, session and status replies, progress events, the project list, the
// calling key, the string constants of statuses, decisions and event kinds,
// and the error type with its HTTP answer. JSON reading and writing are in
// HeadlessAgentJSON.hpp, so that this header stays light.
#pragma once

#include <OrvaneCore/ids/UUID.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace APIServerKit {

class APIError;

namespace HeadlessAgentAPI {

namespace Status {
inline constexpr std::string_view running = "running";
inline constexpr std::string_view awaitingApproval = "awaiting_approval";
inline constexpr std::string_view finished = "finished";
inline constexpr std::string_view failed = "failed";
}  // namespace Status

namespace Decision {
inline constexpr std::string_view approve = "approve";
inline constexpr std::string_view skip = "skip";
// The decisions the approval route accepts, built once on first use.
const std::set<std::string>& all();
}  // namespace Decision

struct CreateSessionRequest {
  struct InputMessage {
    struct Part {
      std::optional<std::string> type;
      std::optional<std::string> text;
    };
    std::string role;
    std::string text;
  };

  std::optional<OrvaneCore::UUID> projectID;
  std::optional<std::string> projectPath;
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::string> shellMode;
  std::optional<std::string> agent;
  bool operator==(const CreateSessionRequest&) const = default;
};

struct SessionResponse {
  OrvaneCore::UUID sessionID;
  std::string status;
  std::string effectiveShellMode;
  std::optional<bool> canApprove;
  std::optional<std::string> model;
  bool operator==(const SessionResponse&) const = default;
};

struct Message {
  struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;
    bool operator==(const ToolCall&) const = default;
  };
  std::string role;
  std::string content;
  std::optional<std::vector<ToolCall>> toolCalls;
  std::optional<std::string> toolCallID;
  std::optional<std::string> name;
  bool operator==(const Message&) const = default;
};

struct PendingApproval {
  std::string callID;
  std::string kind;
  std::string summary;
  bool operator==(const PendingApproval&) const = default;
};

struct GenerationMetrics {
  std::optional<double> tokensPerSecond;
  std::optional<double> prefillTokensPerSecond;
  std::optional<double> ttftMs;
  std::optional<std::int64_t> promptTokens;
  std::optional<std::int64_t> completionTokens;
  std::optional<std::int64_t> cachedTokens;
  bool operator==(const GenerationMetrics&) const = default;
};

struct SessionStatus {
  OrvaneCore::UUID sessionID;
  std::string status;
  std::vector<Message> messages;
  std::optional<PendingApproval> pendingApproval;
  std::optional<std::string> error;
  std::optional<std::int64_t> nextCursor;
  std::optional<GenerationMetrics> generationMetrics;
  bool operator==(const SessionStatus&) const = default;

  // A copy with `nextCursor` the number of messages and the first `after`
  // messages dropped (the cursor clamped to 0 ... count).
  SessionStatus page(std::optional<std::int64_t> after) const;
};

struct Project {
  OrvaneCore::UUID id;
  std::string name;
  bool operator==(const Project&) const = default;
};

struct ProjectList {
  std::string object = "list";
  std::vector<Project> data;
  bool operator==(const ProjectList&) const = default;
};

struct MessageRequest {
  std::string text;
  bool operator==(const MessageRequest&) const = default;
};

struct ApprovalDecisionRequest {
  std::string decision;
  bool operator==(const ApprovalDecisionRequest&) const = default;
};

// One flat record for every kind of progress event; `type` says which of the
// other fields are filled.
struct ProgressEvent {
  struct Kind {
    static constexpr std::string_view modelLoad = "model_load";
    static constexpr std::string_view prefill = "prefill";
    static constexpr std::string_view tool = "tool";
    static constexpr std::string_view toolResult = "tool_result";
    static constexpr std::string_view approvalNeeded = "approval_needed";
    static constexpr std::string_view text = "text";
    static constexpr std::string_view metrics = "metrics";
    static constexpr std::string_view done = "done";
  };

  std::string type;
  std::optional<std::string> model;
  std::optional<std::string> phase;
  std::optional<std::int64_t> done;
  std::optional<std::int64_t> total;
  std::optional<std::int64_t> cached;
  std::optional<std::string> callID;
  std::optional<std::string> name;
  std::optional<std::string> summary;
  std::optional<std::string> outcome;
  std::optional<PendingApproval> approval;
  std::optional<std::string> text;
  std::optional<GenerationMetrics> metrics;
  std::optional<std::string> status;
  std::optional<std::string> error;
  bool operator==(const ProgressEvent&) const = default;

  bool isDone() const { return type == Kind::done; }

  static ProgressEvent ofType(std::string type);
  static ProgressEvent modelLoadEvent(std::string model, std::string phase);
  static ProgressEvent prefillEvent(std::int64_t done, std::int64_t total, std::int64_t cached);
  static ProgressEvent toolEvent(std::string callID, std::string name, std::string summary);
  static ProgressEvent toolResultEvent(std::string callID, std::string name, std::string outcome);
  static ProgressEvent approvalNeededEvent(PendingApproval approval);
  static ProgressEvent textEvent(std::string text);
  static ProgressEvent metricsEvent(GenerationMetrics metrics);
  static ProgressEvent doneEvent(std::string status, std::optional<std::string> error = std::nullopt);
};

// The shell mode a session gets: "off" for anyone; "ask", "auto_review" or
// "allow_all" (in any case) for an elevated caller; "ask" otherwise.
std::string effectiveShellMode(const std::optional<std::string>& requested, bool elevated);

}  // namespace HeadlessAgentAPI

// Who calls, as the routes establish it from the request's key; never on the wire.
struct HeadlessAgentCaller {
  std::string apiKeyID;
  bool elevated = false;
  bool operator==(const HeadlessAgentCaller&) const = default;
};

// The errors of the agent backend and routes, each with its HTTP answer.
class HeadlessAgentError : public std::exception {
 public:
  enum class Case {
    sessionNotFound,
    projectNotFound,
    noPendingApproval,
    busy,
    invalid,
    modelCannotCode,
    // Approving from a key without elevated access while an action waits;
    // raised by the backend when it answers, so that a wait that began
    // after the route's own check is covered too.
    approvalNotAllowed,
  };

  static HeadlessAgentError sessionNotFound() { return HeadlessAgentError(Case::sessionNotFound, {}); }
  static HeadlessAgentError projectNotFound() { return HeadlessAgentError(Case::projectNotFound, {}); }
  static HeadlessAgentError noPendingApproval() { return HeadlessAgentError(Case::noPendingApproval, {}); }
  static HeadlessAgentError busy(std::string message) { return HeadlessAgentError(Case::busy, std::move(message)); }
  static HeadlessAgentError invalid(std::string message) {
    return HeadlessAgentError(Case::invalid, std::move(message));
  }
  static HeadlessAgentError modelCannotCode(std::string message) {
    return HeadlessAgentError(Case::modelCannotCode, std::move(message));
  }
  static HeadlessAgentError approvalNotAllowed() { return HeadlessAgentError(Case::approvalNotAllowed, {}); }

  Case errorCase() const { return case_; }
  // The carried message of busy, invalid and modelCannotCode; else empty.
  const std::string& carried() const { return carried_; }
  // The text the client reads.
  std::string message() const;
  const char* what() const noexcept override { return message_.c_str(); }
  bool operator==(const HeadlessAgentError& o) const { return case_ == o.case_ && carried_ == o.carried_; }

  APIError apiError() const;

 private:
  HeadlessAgentError(Case c, std::string carried);
  Case case_;
  std::string carried_;
  std::string message_;
};

inline constexpr std::string_view approvalNotAllowedMessage =
    "This API key may only skip approvals. Approving needs a key with elevated agent access (Orvane Settings → "
    "Developer).";

}  // namespace APIServerKit
