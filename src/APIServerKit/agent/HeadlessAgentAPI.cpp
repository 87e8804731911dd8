/*
 * Builds and interprets the plain records of the agent-session API. It cuts a status down to the
 * messages after a cursor, makes progress events with just the fields of their kind filled, and
 * reduces a requested shell mode to what the caller may have. It also maps each agent error to a
 * client text and an HTTP answer, both chosen by the same case value.
 */
#include <APIServerKit/agent/HeadlessAgentAPI.hpp>

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/models/ModelResolver.hpp>

#include <algorithm>

namespace APIServerKit {

namespace HeadlessAgentAPI {

const std::set<std::string>& Decision::all() {
  // A function-local static is initialised once even when several threads make the first call, and
  // the returned reference stays valid for later callers.
  static const std::set<std::string> decisions{std::string(approve), std::string(skip)};
  return decisions;
}

SessionStatus SessionStatus::page(std::optional<std::int64_t> after) const {
  SessionStatus out = *this;
  const auto count = static_cast<std::int64_t>(messages.size());
  // Counted before anything is dropped, so passing it back as `after` skips everything this reply
  // covered. With 5 messages, `after` 3 leaves the last 2 and `after` 9 leaves none; both give a
  // cursor of 5.
  out.nextCursor = count;
  if (after) {
    // Clamping keeps the erase range inside the vector, since an iterator past its end would be
    // undefined behaviour. A negative cursor drops nothing.
    const auto drop = std::clamp<std::int64_t>(*after, 0, count);
    out.messages.erase(out.messages.begin(), out.messages.begin() + drop);
  }
  return out;
}

// The base of the other factories: all fields but `type` stay unset, and the JSON writer leaves
// unset fields out.
ProgressEvent ProgressEvent::ofType(std::string type) {
  ProgressEvent e;
  e.type = std::move(type);
  return e;
}

ProgressEvent ProgressEvent::modelLoadEvent(std::string model, std::string phase) {
  auto e = ofType(std::string(Kind::modelLoad));
  e.model = std::move(model);
  e.phase = std::move(phase);
  return e;
}

// `done` is an amount here, not a sign of completion; isDone() looks only at `type`.
ProgressEvent ProgressEvent::prefillEvent(std::int64_t done, std::int64_t total, std::int64_t cached) {
  auto e = ofType(std::string(Kind::prefill));
  e.done = done;
  e.total = total;
  e.cached = cached;
  return e;
}

ProgressEvent ProgressEvent::toolEvent(std::string callID, std::string name, std::string summary) {
  auto e = ofType(std::string(Kind::tool));
  e.callID = std::move(callID);
  e.name = std::move(name);
  e.summary = std::move(summary);
  return e;
}

ProgressEvent ProgressEvent::toolResultEvent(std::string callID, std::string name, std::string outcome) {
  auto e = ofType(std::string(Kind::toolResult));
  e.callID = std::move(callID);
  e.name = std::move(name);
  e.outcome = std::move(outcome);
  return e;
}

ProgressEvent ProgressEvent::approvalNeededEvent(PendingApproval approval) {
  auto e = ofType(std::string(Kind::approvalNeeded));
  e.approval = std::move(approval);
  return e;
}

ProgressEvent ProgressEvent::textEvent(std::string text) {
  auto e = ofType(std::string(Kind::text));
  e.text = std::move(text);
  return e;
}

ProgressEvent ProgressEvent::metricsEvent(GenerationMetrics metrics) {
  auto e = ofType(std::string(Kind::metrics));
  e.metrics = std::move(metrics);
  return e;
}

ProgressEvent ProgressEvent::doneEvent(std::string status, std::optional<std::string> error) {
  auto e = ofType(std::string(Kind::done));
  e.status = std::move(status);
  e.error = std::move(error);
  return e;
}

// No request counts as "ask". A mode that is unknown or above the caller's rights falls back to
// "ask" without an error: "Allow_All" becomes "allow_all" for an elevated caller and "ask" for
// others.
std::string effectiveShellMode(const std::optional<std::string>& requested, bool elevated) {
  const std::string mode = unicodeLowercased(requested.value_or("ask"));
  if (mode == "off") return mode;
  if (elevated && (mode == "ask" || mode == "auto_review" || mode == "allow_all")) return mode;
  return "ask";
}

}  // namespace HeadlessAgentAPI

// message() reads `case_` and `carried_`, so both must stay declared before `message_` in the
// class, as members are initialised in declaration order. The stored copy keeps the pointer from
// what() valid as long as the error lives.
HeadlessAgentError::HeadlessAgentError(Case c, std::string carried)
    : case_(c), carried_(std::move(carried)), message_(message()) {}

std::string HeadlessAgentError::message() const {
  switch (case_) {
    case Case::sessionNotFound: return "No such agent session.";
    case Case::projectNotFound: return "No such project.";
    case Case::noPendingApproval: return "The session isn't waiting for an approval.";
    case Case::approvalNotAllowed: return std::string(approvalNotAllowedMessage);
    case Case::busy:
    case Case::invalid:
    case Case::modelCannotCode: return carried_;
  }
  // Reached only by a value outside the enumerators. Without a default label, compilers can warn
  // when a new case isn't handled.
  return carried_;
}

// Both 404 cases and both 409 cases share their status, so the last argument is what tells them
// apart for a client. A new case needs an entry here and in message().
APIError HeadlessAgentError::apiError() const {
  using Kind = APIError::Kind;
  switch (case_) {
    case Case::sessionNotFound: return APIError(404, "Not Found", Kind::notFound, message(), "session_not_found");
    case Case::projectNotFound: return APIError(404, "Not Found", Kind::notFound, message(), "project_not_found");
    case Case::noPendingApproval:
      return APIError(409, "Conflict", Kind::invalidRequest, message(), "no_pending_approval");
    case Case::busy: return APIError(409, "Conflict", Kind::invalidRequest, message(), "session_busy");
    // The one case answered without a specific code; only its carried message says what is wrong.
    case Case::invalid: return APIError(400, "Bad Request", Kind::invalidRequest, message());
    case Case::modelCannotCode:
      return APIError(422, "Unprocessable Content", Kind::invalidRequest, message(), "model_cannot_code");
    case Case::approvalNotAllowed:
      return APIError(403, "Forbidden", Kind::authentication, message(), "approval_not_allowed");
  }
  return APIError(400, "Bad Request", Kind::invalidRequest, message());
}

}  // namespace APIServerKit
