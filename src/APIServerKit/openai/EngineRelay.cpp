// The relay of the OpenAI routes: one engine slot held from the grant to the
// last byte, the engine's status, content type and bytes passed on unchanged
// (streamed piece by piece for an event stream, whole otherwise), a silent
// engine ended by the idle limit, and the reply's token count noted for the
// request log.
#include <APIServerKit/openai/OpenAIRoutes.hpp>

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/core/APIRequestContext.hpp>
#include <APIServerKit/core/WholeCount.hpp>
#include <APIServerKit/models/ClientClose.hpp>
#include <APIServerKit/models/SlotLease.hpp>
#include <APIServerKit/relay/ChatRelay.hpp>
#include <APIServerKit/server/RouteEnvironment.hpp>
#include <APIServerKit/streaming/StreamIdleTimeout.hpp>

#include <EngineKit/ChatChunk.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>
#include <conc/CancellationToken.hpp>
#include <conc/TaskHandle.hpp>
#include <http/RequestContext.hpp>
#include <jsontext/Parse.hpp>

#include <limits>

namespace APIServerKit::OpenAIRoutes {

namespace {

constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();

// Token sums saturate at the ends of the range instead of wrapping.
std::int64_t addTokens(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // A sum overflows only when both numbers have the same sign, so the sign of `b` tells which end
  // was passed: the largest value plus 1 stays the largest value.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? largest : std::numeric_limits<std::int64_t>::min();
  return sum;
}

// Ends the relay as soon as the client goes away, even while it waits for the
// engine's next piece.
void stopWhenClientLeaves(http::RequestContext& request, const std::shared_ptr<RelayedStream>& stream) {
  // Holds the stream weakly, so that the callback doesn't keep it alive; once the stream is gone,
  // a late cancel does nothing.
  request.onCancel([weak = std::weak_ptr<RelayedStream>(stream)] {
    if (auto s = weak.lock()) s->cancel();
  });
}

// Runs while the response body is being written, after proxyReply has returned, so it relies only
// on the shared objects it is handed.
void writeEventStream(http::BodyWriter& writer, const std::shared_ptr<SlotLease>& lease,
                      const std::shared_ptr<RelayedStream>& pieces, const std::shared_ptr<RequestAnnotations>& notes) {
  UsageTally tally(true);
  // For the two orderly ends, the engine's last piece and the idle limit. A broken stream goes
  // through the catch below, which notes no tokens.
  auto finish = [&] {
    if (notes) notes->setTokens(tally.result());
    lease->release();
  };
  try {
    while (true) {
      std::optional<std::string> piece;
      try {
        piece = pieces->next();
      } catch (const StreamIdleTimeout::Expired&) {
        // The status and headers belong to a response already under way, so the time limit is
        // reported as one more event. If that write fails, ClientGone leaves this handler and is
        // caught by the outer one.
        if (!writer.write(idleErrorEvent)) throw ClientGone();
        finish();
        return;
      }
      if (!piece) break;
      tally.add(*piece);
      if (!writer.write(*piece)) throw ClientGone();
    }
  } catch (...) {
    // The body ends abruptly; the relay is dropped with it, which ends the
    // engine request.
    pieces->cancel();
    // Comes after the cancel, so the engine request is being ended before the slot is handed back.
    lease->releaseLater();
    throw;
  }
  finish();
}

http::Response proxyReply(std::string_view enginePath, std::string body, const EngineTarget& target,
                          const RouteEnvironment& environment, http::RequestContext& request) {
  const std::string modelID = target.model.request.modelID.rawValue();
  http::ClientRequest engineRequest = enginePost(enginePath, std::move(body));

  // From here on, each way out has to give the slot back. The lease is shared because a streamed
  // reply outlives this function.
  std::shared_ptr<SlotLease> lease = takeEngineSlot(target, request);

  std::optional<EngineKit::EngineClient::ProxyReply> reply;
  try {
    reply.emplace(sendToEngine(target.client, std::move(engineRequest), &request));
  } catch (const conc::CancellationError&) {
    lease->releaseLater();
    throw;
  } catch (const std::exception& e) {
    lease->release();
    // Once the client has left, a failed send counts as a cancellation and not as an engine that
    // is down.
    if (request.cancelled()) throw conc::CancellationError();
    throw APIError::modelUnavailable("The engine for " + modelID + " isn't responding: " + e.what(), 5);
  }

  const std::string contentType = reply->head.header("Content-Type").value_or("application/json");
  const bool eventStream = contentType.starts_with("text/event-stream");
  const unsigned status = static_cast<unsigned>(reply->head.status);
  auto pieces = relayEnginePieces(std::move(reply->body), environment.streamIdleTimeout);
  // Registered ahead of both branches, so a departing client ends the wait for a streamed and for
  // a whole reply alike.
  stopWhenClientLeaves(request, pieces);
  auto notes = APIRequestContext::of(request).annotations;

  if (eventStream) {
    http::Response response;
    response.status = status;
    response.headers.set("Content-Type", contentType);
    response.headers.set("Cache-Control", "no-cache");
    // Captures the shared pointers by value: this function's locals are gone when the writer calls
    // it, and the lease must last until the final byte.
    response.stream = [lease, pieces, notes](http::BodyWriter& writer) {
      writeEventStream(writer, lease, pieces, notes);
    };
    return response;
  }

  // Nothing reaches the client before the last piece has arrived, so a failure midway can still
  // become a proper error reply.
  std::string whole;
  UsageTally tally(false);
  try {
    while (auto piece = pieces->next()) {
      whole += *piece;
      tally.add(*piece);
    }
  } catch (const StreamIdleTimeout::Expired&) {
    lease->releaseLater();
    throw APIError::serverError(modelID + " sent nothing for 5 minutes, so the request was ended.");
  } catch (const conc::CancellationError&) {
    lease->releaseLater();
    throw;
  } catch (const std::exception& e) {
    lease->releaseLater();
    if (request.cancelled()) throw;
    throw APIError::serverError("The engine for " + modelID + " stopped answering: " + e.what());
  }
  // The loop can also end without an exception after a cancel, so text gathered for a cancelled
  // request isn't passed off as a complete reply.
  if (request.cancelled()) {
    lease->releaseLater();
    throw conc::CancellationError();
  }
  if (notes) notes->setTokens(tally.result());
  lease->release();

  http::Response response;
  response.status = status;
  response.headers.set("Content-Type", contentType);
  response.headers.set("Content-Length", std::to_string(whole.size()));
  response.body = std::move(whole);
  return response;
}

}  // namespace

void UsageTally::add(std::string_view piece) {
  if (eventStream_) {
    // The parser keeps its state between calls, so an event split over two pieces is still read
    // whole. The search for `"usage"` spares decoding the many events without it.
    for (const auto& event : parser_.feed(piece)) {
      if (event.data.find("\"usage\"") == std::string::npos) continue;
      try {
        auto chunk = EngineKit::EngineClient::decodeChunk(event.data);
        if (!chunk || !chunk->usage) continue;
        const auto& usage = *chunk->usage;
        // Later usage replaces earlier usage, so the last report counts. Without a total, 12
        // prompt and 30 completion tokens give 42.
        tokens_ = usage.totalTokens ? *usage.totalTokens
                                    : addTokens(usage.promptTokens.value_or(0), usage.completionTokens.value_or(0));
      } catch (...) {
        // Not a chunk: passed over.
      }
    }
    return;
  }
  // Once the limit is passed the tally stays off, as later pieces alone wouldn't form a readable
  // reply. The relay itself isn't affected.
  if (overflowed_) return;
  if (body_.size() + piece.size() > copyLimit) {
    overflowed_ = true;
    // Swapping with an empty string gives the memory back, which clear() needn't do.
    std::string().swap(body_);
    return;
  }
  body_.append(piece);
}

std::optional<std::int64_t> UsageTally::result() const {
  if (eventStream_) return tokens_;
  if (overflowed_) return std::nullopt;
  auto reply = jsontext::parseOrderedOrDiscarded(body_);
  if (!reply.is_object() || !reply.contains("usage") || !reply["usage"].is_object()) return std::nullopt;
  const auto& usage = reply["usage"];
  // A total that isn't a whole count is ignored, and the two partial counts are added up instead.
  if (usage.contains("total_tokens"))
    if (auto total = wholeCount(usage["total_tokens"])) return total;
  std::int64_t sum = 0;
  for (const char* key : {"prompt_tokens", "completion_tokens"})
    if (usage.contains(key))
      if (auto count = wholeCount(usage[key])) sum = addTokens(sum, *count);
  // A zero sum is reported as no count, since it also results when neither member was usable. A
  // prompt count of 8 alone gives 8.
  if (sum < 1) return std::nullopt;
  return sum;
}

http::Response relay(std::string_view enginePath, std::string body, const EngineTarget& target,
                     const RouteEnvironment& environment, http::RequestContext& request) {
  auto parsed = jsontext::parseOrderedOrDiscarded(body);
  // The type is tested before the value is read, so a body without a boolean `stream` counts as
  // not streaming.
  const bool streaming =
      parsed.is_object() && parsed.contains("stream") && parsed["stream"].is_boolean() && parsed["stream"].get<bool>();
  // The lambda moves the body out, so it can do its work only once. Its captures by reference need
  // it to run before relay returns.
  return runWatchingClientClose(request, !streaming,
                                [&] { return proxyReply(enginePath, std::move(body), target, environment, request); });
}

}  // namespace APIServerKit::OpenAIRoutes
