/*
 * Answers the agent-session requests by turning each into backend calls and their results into
 * JSON or an event stream. Every handler in Routes runs authorize first, then reads parameters and
 * body, and only then asks the backend, so a caller without a key learns nothing about sessions.
 * Handlers are plain blocking functions: await runs a backend task on the global executor and
 * waits for it. Handlers that act on an existing session ask for its status first, which gives the
 * 404, and those that change it ask again afterwards so that the reply shows the new state.
 */
#include <APIServerKit/agent/HeadlessAgentRoutes.hpp>

#include <APIServerKit/agent/HeadlessAgentBackend.hpp>
#include <APIServerKit/agent/HeadlessAgentJSON.hpp>
#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/core/APIRequestContext.hpp>
#include <APIServerKit/core/RequestLogEntry.hpp>
#include <APIServerKit/keys/Authenticator.hpp>
#include <APIServerKit/middleware/RateLimiter.hpp>
#include <APIServerKit/models/RequestBody.hpp>
#include <APIServerKit/server/APIServer.hpp>
#include <APIServerKit/server/RouteEnvironment.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <conc/TaskHandle.hpp>
#include <http/HttpError.hpp>
#include <http/RequestContext.hpp>
#include <http/Router.hpp>

#include <charconv>

namespace APIServerKit {

// The fallback for a backend that has no event stream: the empty result makes the events route
// answer 404 with "events_unavailable".
conc::Task<std::optional<HeadlessAgentBackend::EventStream>> HeadlessAgentBackend::events(OrvaneCore::UUID,
                                                                                          HeadlessAgentCaller) {
  co_return std::nullopt;
}

namespace HeadlessAgentRoutes {

namespace {

using namespace HeadlessAgentAPI;
using OrvaneCore::UUID;

// Blocks the calling thread until the task is done. What the task throws comes out of this call,
// which call() and writeEvents rely on.
template <class T>
T await(conc::Task<T> task) {
  return conc::spawn(conc::globalExecutor(), std::move(task)).get();
}

// Awaits a backend operation that throws, answering its agent errors as
// API errors.
template <class T>
T call(conc::Task<T> task) {
  try {
    return await(std::move(task));
  } catch (const HeadlessAgentError& e) {
    // Only agent errors are converted here; any other exception passes through unchanged.
    throw e.apiError();
  }
}

// One error for a malformed id and for a session the backend doesn't report, so the reply doesn't
// tell the two apart.
APIError noSession() { return APIError::notFound("No such agent session.", "session_not_found"); }

UUID sessionID(const http::RequestContext& request) {
  auto id = UUID::parse(request.param("id"));
  if (!id) throw noSession();
  return *id;
}

// Only decoding faults become a 400 here. The text is fetched outside the try, so errors from
// requestBodyText keep their own form.
template <class T>
T body(const http::RequestContext& request) {
  const std::string& text = requestBodyText(request);
  try {
    return HeadlessAgentJSON::read<T>(text);
  } catch (const OrvaneCore::DecodingError& e) {
    throw APIError::invalidRequest("Invalid JSON body: " + e.description());
  }
}

// Trims only for the test: the backend still gets the prompt or message with its outer whitespace.
bool blank(const std::string& text) { return OrvaneCore::TextUnits::trimmed(text).empty(); }

// The length is in bytes and has to be taken before the text is moved into the body.
http::Response json(std::string text, unsigned status, std::string reason = {}) {
  http::Response response;
  response.status = status;
  response.reason = std::move(reason);
  response.headers.add("Content-Type", "application/json");
  response.headers.add("Content-Length", std::to_string(text.size()));
  response.body = std::move(text);
  return response;
}

// The caller goes along with the id, so the backend decides whether this key gets to see the
// session; no status means 404.
SessionStatus requireStatus(HeadlessAgentBackend& backend, const UUID& id, const HeadlessAgentCaller& caller) {
  auto status = await(backend.status(id, caller));
  if (!status) throw noSession();
  return std::move(*status);
}

// Writes the backend's events, one frame per write, until a "done" frame,
// the stream's end or a failed write. A client that goes away ends the
// stream from this side, which the backend sees as its termination.
void writeEvents(const std::shared_ptr<HeadlessAgentBackend::EventStream>& stream, http::BodyWriter& writer) {
  // The stream is a parameter, not a capture: the coroutine keeps its own shared pointer while it
  // runs, and nothing refers back to the lambda object.
  auto next = [](std::shared_ptr<HeadlessAgentBackend::EventStream> s) -> conc::Task<std::optional<ProgressEvent>> {
    co_return co_await s->next();
  };
  while (true) {
    std::optional<ProgressEvent> event;
    try {
      event = await(next(stream));
    } catch (...) {
      // A stream that throws ends the reply like one that has run out; no error frame is written.
      break;
    }
    if (!event) break;
    if (!writer.write(eventFrame(*event))) {
      stream->cancel();
      return;
    }
    // Tested after the write, so the client still receives the "done" frame itself.
    if (event->isDone()) break;
  }
  // Every break from the loop comes here, so the backend's stream is cancelled after a normal end
  // too.
  stream->cancel();
}

// One value shared by all the handlers. They are const and keep what belongs to a request in
// locals.
struct Routes {
  RouteEnvironment environment;

  // Valid only after authorize, which answers 404 when there is no backend to dereference.
  HeadlessAgentBackend& backend() const { return *environment.headlessAgent; }

  http::Response projects(http::RequestContext& request) const {
    authorize(request, environment);
    ProjectList list;
    list.data = await(backend().projects());
    return json(HeadlessAgentJSON::text(list), 200);
  }

  http::Response create(http::RequestContext& request) const {
    const auto caller = authorize(request, environment);
    auto decoded = body<CreateSessionRequest>(request);
    if (blank(decoded.prompt))
      throw APIError::invalidRequest("`prompt` (or a `user` message in `messages`) must not be empty.");
    // An empty path counts as absent: {"project_path": ""} without a project id is refused.
    if (!decoded.projectID && decoded.projectPath.value_or("").empty())
      throw APIError::invalidRequest("Send `project_id` or `project_path`.");
    // Worked out while `decoded` is still whole, since the next call moves it away. The mode
    // depends on the caller's rights as well as on the request.
    auto mode = effectiveShellMode(decoded.shellMode, caller.elevated);
    auto response = call(backend().createSession(std::move(decoded), std::move(mode), caller));
    // Set from the caller's key, over whatever the backend put there.
    response.canApprove = caller.elevated;
    return json(HeadlessAgentJSON::text(response), 201, "Created");
  }

  http::Response status(http::RequestContext& request) const {
    const auto caller = authorize(request, environment);
    // Read before the id, so a request with both a bad `after` and a bad id gets the 400, not the
    // 404.
    const auto after = cursor(request.queryParam("after"));
    const auto id = sessionID(request);
    return json(HeadlessAgentJSON::text(requireStatus(backend(), id, caller).page(after)), 200);
  }

  http::Response events(http::RequestContext& request) const {
    const auto caller = authorize(request, environment);
    const auto id = sessionID(request);
    // The status itself is dropped. The call makes an unknown session answer "session_not_found"
    // before the backend is asked for a stream.
    requireStatus(backend(), id, caller);
    auto events = await(backend().events(id, caller));
    if (!events) throw APIError::notFound("This server doesn't stream agent events.", "events_unavailable");
    auto stream = std::make_shared<HeadlessAgentBackend::EventStream>(std::move(*events));
    // While writeEvents waits for the next event it writes nothing and can't notice that the
    // client has left, so the request's cancellation ends the stream. The weak pointer keeps this
    // hook from holding the stream once the reply has let go of it.
    request.onCancel([weak = std::weak_ptr(stream)] {
      if (auto s = weak.lock()) s->cancel();
    });
    return http::eventStream([stream](http::BodyWriter& writer) { writeEvents(stream, writer); });
  }

  http::Response message(http::RequestContext& request) const {
    const auto caller = authorize(request, environment);
    const auto id = sessionID(request);
    auto decoded = body<MessageRequest>(request);
    if (blank(decoded.text)) throw APIError::invalidRequest("`text` must not be empty.");
    requireStatus(backend(), id, caller);
    call(backend().sendMessage(id, std::move(decoded.text), caller));
    return json(HeadlessAgentJSON::text(requireStatus(backend(), id, caller).page(std::nullopt)), 202, "Accepted");
  }

  http::Response approval(http::RequestContext& request) const {
    const auto caller = authorize(request, environment);
    const auto id = sessionID(request);
    // Letter case doesn't matter: "Approve" is compared and passed on as "approve".
    const auto decision = unicodeLowercased(body<ApprovalDecisionRequest>(request).decision);
    if (!Decision::all().contains(decision))
      throw APIError::invalidRequest("`decision` must be \"approve\" or \"skip\".");
    const auto before = requireStatus(backend(), id, caller);
    // A key without elevated rights may skip, but may not approve something that is pending. With
    // nothing pending, its "approve" goes on to the backend, which gives the answer.
    if (decision == Decision::approve && !caller.elevated && before.pendingApproval)
      throw HeadlessAgentError::approvalNotAllowed().apiError();
    call(backend().decide(id, decision, caller));
    return json(HeadlessAgentJSON::text(requireStatus(backend(), id, caller).page(std::nullopt)), 200);
  }

  http::Response stop(http::RequestContext& request) const {
    const auto caller = authorize(request, environment);
    const auto id = sessionID(request);
    requireStatus(backend(), id, caller);
    await(backend().stop(id, caller));
    // The status is read after the stop, so a backend has to keep a stopped session readable, or
    // this reply turns into a 404.
    return json(HeadlessAgentJSON::text(requireStatus(backend(), id, caller).page(std::nullopt)), 200);
  }
};

}  // namespace

HeadlessAgentCaller authorize(http::RequestContext& request, const RouteEnvironment& environment) {
  // One copy of the settings for the whole check, so the on/off switch and the elevated keys come
  // from the same state.
  const ServerSettings settings = environment.settings();
  if (!settings.headlessAgentEnabled || !environment.headlessAgent) throw http::HttpError(404);
  const Authenticator authenticator{environment.keys ? environment.keys() : std::vector<APIKeyRecord>{}, true};
  const auto outcome = authenticator.authenticate(request.headers);
  auto& context = APIRequestContext::of(request);
  // An outcome that isn't a denial but names no key is refused as well, because the caller
  // returned below needs a key id.
  if (outcome.kind == Authenticator::Outcome::Kind::denied || !outcome.keyID)
    throw AuthFailureLimit::error(std::string(missingKeyMessage), clientText(context.remoteAddress),
                                  *environment.authFailures);
  context.annotations->setAPIKeyID(outcome.keyID);
  return {*outcome.keyID, settings.headlessElevatedKeyIDs.contains(*outcome.keyID)};
}

std::string eventFrame(const ProgressEvent& event) {
  std::string data;
  try {
    data = HeadlessAgentJSON::text(event);
  } catch (...) {
    // An event that can't be encoded still goes out under its type, with an empty object as data.
    data = "{}";
  }
  // The blank line ends the frame. Compact JSON escapes line breaks inside strings, so the data
  // stays on its one line.
  return "event: " + event.type + "\ndata: " + data + "\n\n";
}

std::optional<std::int64_t> cursor(const std::optional<std::string>& after) {
  if (!after) return std::nullopt;
  const APIError bad = APIError::invalidRequest("`after` must be a non-negative integer (a `next_cursor` value).");
  std::string_view text = *after;
  bool negative = false;
  // The sign is taken off by hand because std::from_chars doesn't accept a leading "+".
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Refuses "", a lone sign and a second sign: "+-3" leaves "-3", whose "-" is no digit.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) throw bad;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still overflow: 9223372036854775808 is one more than the type holds and is
  // refused.
  if (error != std::errc() || end != text.data() + text.size()) throw bad;
  // "-5" was read as 5 with the sign noted and fails here; "-0" passes as 0.
  if (negative && value != 0) throw bad;
  return value;
}

void registerRoutes(http::Router& router, const RouteEnvironment& environment) {
  // The handlers own this copy of the environment together, so the caller's reference need not
  // outlive the registration.
  auto routes = std::make_shared<Routes>(Routes{environment});
  router.get("v1/agent/projects", [routes](http::RequestContext& r) { return routes->projects(r); });
  router.post("v1/agent/sessions", [routes](http::RequestContext& r) { return routes->create(r); });
  router.get("v1/agent/sessions/:id", [routes](http::RequestContext& r) { return routes->status(r); });
  router.get("v1/agent/sessions/:id/events", [routes](http::RequestContext& r) { return routes->events(r); });
  router.post("v1/agent/sessions/:id/messages", [routes](http::RequestContext& r) { return routes->message(r); });
  router.post("v1/agent/sessions/:id/approval", [routes](http::RequestContext& r) { return routes->approval(r); });
  router.add("DELETE", "v1/agent/sessions/:id", [routes](http::RequestContext& r) { return routes->stop(r); });
}

}  // namespace HeadlessAgentRoutes

namespace APIRouter {

void headlessAgentRoutes(http::Router& router, const RouteEnvironment& environment) {
  HeadlessAgentRoutes::registerRoutes(router, environment);
}

}  // namespace APIRouter

}  // namespace APIServerKit
