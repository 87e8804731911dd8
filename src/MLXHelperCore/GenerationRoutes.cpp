// The routes that reach the model: chat and text completions (whole or
// streamed), embeddings and tokenize.
#include <chrono>
#include <cmath>
#include <stdexcept>

#include <conc/CancellationToken.hpp>

#include "MLXHelperCore/ChatCompletionRequest.hpp"
#include "MLXHelperCore/ChunkStreamEncoder.hpp"
#include "MLXHelperCore/CompletionRequest.hpp"
#include "MLXHelperCore/EmbeddingsRequest.hpp"
#include "MLXHelperCore/HelperRouter.hpp"
#include "MLXHelperCore/RequestError.hpp"
#include "MLXHelperCore/SSE.hpp"

namespace MLXHelperCore {

namespace {

// A write to a client that has gone.
struct WriteFailed : std::runtime_error {
  WriteFailed() : std::runtime_error("The client closed the connection before the reply was finished.") {}
};

// A generation whose events end without the closing statistics was cut off
// (stopped, or the model's loop ended early): never a reply that stopped
// normally with no usage.
constexpr const char* incompleteGeneration = "The generation ended before its reply was complete.";

// Whole seconds since the Unix epoch; duration_cast drops the fraction, so 1.9 seconds counts as
// 1.
std::int64_t nowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Writes one event per chunk. A failure other than cancellation, or events
// that end without the statistics, becomes one error event, after which the
// done line still follows; a failed write ends the body without it.
void streamEvents(GenerationEventStream& events, http::BodyWriter& writer, HelperState& state,
                  const ChunkMaker& chunkMaker) {
  try {
    // Set once the closing statistics arrive. Events may also just stop, and this flag is what
    // tells the two endings apart.
    bool finished = false;
    while (auto event = events.next()) {
      if (auto* stats = std::get_if<GenerationStats>(&event->payload)) {
        // Recorded before the chunk is made and written, so the numbers are kept even if the
        // client is gone by then. The same event still goes to the chunk maker below.
        state.recordStats(*stats);
        finished = true;
      }
      auto text = chunkMaker(*event);
      // An event without a text of its own sends nothing, and the loop goes on to the next event.
      if (!text) continue;
      if (!writer.write(*text)) throw WriteFailed();
    }
    // Thrown inside the try so that the last handler below reports it to the client as an error
    // event, like a failure of the model itself.
    if (!finished) throw std::runtime_error(incompleteGeneration);
  } catch (const conc::CancellationError&) {
    // Cancellation skips the error event and leaves through the gate and the body closure, so the
    // done line is not written either.
    throw;
  } catch (...) {
    // A WriteFailed from the loop lands here too. The error event is then tried on the same
    // writer, and it is the failure of that second write that leaves this function.
    std::string errorEvent;
    try {
      errorEvent = sseErrorEvent(describe(std::current_exception()), "server_error");
    } catch (...) {
      // The error could not be put into an event. Returning normally lets the caller finish the
      // stream with the done line.
      return;
    }
    if (!writer.write(errorEvent)) throw WriteFailed();
  }
}

// Runs a whole reply's generation; a client that goes away cancels it.
template <typename Body>
auto generateWhole(HelperState& state, GenerationBackend& backend, const GenerationBackend::Prepared& prepared,
                   const http::RequestContext& context, Body body) {
  auto token = tokenFor(context);
  auto result = state.gate().withGeneration(prepared, backend, body, token);
  // When cancelled, the events may simply end and leave `body` with a partial result that looks
  // like a finished one. Checking the token after the run turns that into an error instead of a
  // reply.
  if (token.isCancelled()) throw conc::CancellationError();
  return result;
}

// Sorts what `prepare` threw: a RequestError is the client's doing and becomes a 400 with its
// message, and anything else becomes a 500. It rethrows the stored exception to find its type,
// which leaves the pointer usable for `describe`.
http::Response prepareFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const RequestError& e) {
    return badRequest(e.message());
  } catch (...) {
    return serverError(describe(error));
  }
}

}  // namespace

// Builds the response without generating anything; the model runs inside the closure, when the
// body is written. By then the handler has returned, so the closure holds copies of the shared
// pointers, the prepared request and the chunk maker. The status is fixed at 200 before the first
// token, which is why later failures can reach the client only as events.
http::Response eventStreamResponse(std::shared_ptr<GenerationBackend> backend, GenerationBackend::Prepared prepared,
                                   std::shared_ptr<HelperState> state, ChunkMaker chunkMaker,
                                   std::shared_ptr<http::Cancellation> cancellation) {
  auto response = http::Response::streamed(200, "text/event-stream", [=](http::BodyWriter& writer) {
    conc::CancellationToken token;
    // The callback holds a copy of the token, and cancelling that copy must stop the generation
    // started below. It is registered before the gate is entered, so a client that leaves while
    // waiting for its turn is covered as well.
    cancellation->onCancel([token] { token.cancel(); });
    state->gate().withGeneration(
        prepared, *backend, [&](GenerationEventStream& events) { streamEvents(events, writer, *state, chunkMaker); },
        token);
    // Reached after a normal end and after an error event alike. Cancellation or a failed write
    // throws out of the gate call and passes this line by.
    if (!writer.write(SSE::done)) throw WriteFailed();
  });
  response.reason = "OK";
  response.headers.set("Cache-Control", "no-cache");
  return response;
}

namespace Routes {

// Runs every check and `prepare` before choosing between a streamed and a whole reply, so a
// request that is refused gets a plain 400, 500 or 503 even when it asked for a stream.
http::Response chatCompletion(http::RequestContext& context, const std::shared_ptr<HelperState>& state,
                              const HelperConfiguration& configuration) {
  auto backend = state->backend();
  if (!backend) return notReadyResponse(*state);
  std::optional<ChatCompletionRequest> request;
  try {
    request = ChatCompletionRequest::decode(context.body());
  } catch (...) {
    return badRequest(decodingErrorMessage(std::current_exception()));
  }
  // Applied after decoding, so the header overrides the body. It can switch the disk cache off but
  // not on.
  if (noDiskCacheRequested(context)) request->usesDiskCache = false;
  if (auto problem = request->validationProblem()) return badRequest(*problem);
  if (request->hasImages() && !backend->supportsImages())
    return badRequest(RequestError::imagesUnsupported().message());

  GenerationBackend::Prepared prepared;
  try {
    prepared = backend->prepare(*request);
  } catch (...) {
    return prepareFailure(std::current_exception());
  }

  // A request that leaves `stream` out gets a whole reply.
  if (request->stream.value_or(false)) {
    // Shared because the chunk maker is copied into the body closure and must go on using this one
    // encoder. The ID and the time are taken once, here, for the whole stream.
    auto encoder =
        std::make_shared<ChunkStreamEncoder>(ChunkStreamEncoder::makeID(), configuration.alias, nowSeconds());
    ChunkMaker chunkMaker = [encoder](const GenerationEvent& event) -> std::optional<std::string> {
      auto chunk = encoder->chunk(event);
      // Passes "nothing to send" on to `streamEvents`, which skips the event.
      if (!chunk) return std::nullopt;
      return SSE::event(*chunk);
    };
    return eventStreamResponse(backend, prepared, state, std::move(chunkMaker), context.cancellation());
  }

  CompletionAccumulator accumulator;
  try {
    accumulator = generateWhole(*state, *backend, prepared, context, [](GenerationEventStream& events) {
      CompletionAccumulator collected;
      while (auto event = events.next()) collected.add(*event);
      return collected;
    });
  } catch (...) {
    // A cancelled generation ends up here too, since `generateWhole` throws for it.
    return serverError(describe(std::current_exception()));
  }
  // Without statistics the text may be cut short, so it is refused with a 500 rather than returned
  // as a finished reply.
  if (!accumulator.stats) return serverError(incompleteGeneration);
  state->recordStats(*accumulator.stats);
  auto completion = accumulator.completion(ChunkStreamEncoder::makeID(), configuration.alias, nowSeconds());
  return closingConnection(jsonResponse(200, "OK", completion));
}

// Follows the same path as `chatCompletion`, but checks the ranges of its own fields here. Fields
// that are absent pass these checks.
http::Response completion(http::RequestContext& context, const std::shared_ptr<HelperState>& state,
                          const HelperConfiguration& configuration) {
  auto backend = state->backend();
  if (!backend) return notReadyResponse(*state);
  std::optional<CompletionRequest> request;
  try {
    request = CompletionRequest::decode(context.body());
  } catch (...) {
    return badRequest(decodingErrorMessage(std::current_exception()));
  }
  // The finite test refuses infinity, which `>= 0` alone would let through. Exactly 0 is accepted.
  if (request->temperature && !(std::isfinite(*request->temperature) && *request->temperature >= 0))
    return badRequest("temperature must be 0 or greater");
  // Written as a negated range so that NaN, which fails both comparisons, is refused: 0 fails, 0.5
  // and 1 pass, 1.1 fails.
  if (request->topP && !(*request->topP > 0 && *request->topP <= 1)) return badRequest("top_p must be in (0, 1]");
  if (request->maxTokens && *request->maxTokens <= 0) return badRequest("max_tokens must be at least 1");
  if (auto problem = request->sampling.problem()) return badRequest(*problem);

  GenerationBackend::Prepared prepared;
  try {
    prepared = backend->prepare(*request);
  } catch (...) {
    return prepareFailure(std::current_exception());
  }

  if (request->stream.value_or(false)) {
    auto encoder =
        std::make_shared<CompletionStreamEncoder>(CompletionStreamEncoder::makeID(), configuration.alias, nowSeconds());
    ChunkMaker chunkMaker = [encoder](const GenerationEvent& event) -> std::optional<std::string> {
      auto chunk = encoder->chunk(event);
      if (!chunk) return std::nullopt;
      return SSE::event(*chunk);
    };
    return eventStreamResponse(backend, prepared, state, std::move(chunkMaker), context.cancellation());
  }

  // The events are kept as they came, because `CompletionStreamEncoder::whole` builds the reply
  // from the full list.
  std::vector<GenerationEvent> events;
  try {
    events = generateWhole(*state, *backend, prepared, context, [](GenerationEventStream& stream) {
      std::vector<GenerationEvent> collected;
      while (auto event = stream.next()) collected.push_back(std::move(*event));
      return collected;
    });
  } catch (...) {
    return serverError(describe(std::current_exception()));
  }
  // The same rule as for a stream: without a statistics event the generation counts as cut off,
  // and the client gets an error instead of a short text.
  bool finished = false;
  for (const auto& event : events)
    if (auto* stats = std::get_if<GenerationStats>(&event.payload)) {
      state->recordStats(*stats);
      finished = true;
    }
  if (!finished) return serverError(incompleteGeneration);
  return closingConnection(jsonResponse(200, "OK", CompletionStreamEncoder::whole(events, configuration.alias)));
}

http::Response embeddings(http::RequestContext& context, const std::shared_ptr<HelperState>& state,
                          const HelperConfiguration& configuration) {
  auto embedder = state->embedder();
  if (!embedder) {
    // A loaded chat model means this process does not serve embeddings, so waiting will not help
    // and the answer is 400. With neither model present, loading is still going on and 503 tells
    // the client to try later.
    if (state->backend()) return badRequest(noEmbeddingsMessage);
    return errorResponse(503, "Service Unavailable", "Loading model", "unavailable_error");
  }
  std::optional<EmbeddingsRequest> request;
  try {
    request = EmbeddingsRequest::decode(context.body());
  } catch (const DecodingError& e) {
    // The description goes out as it stands here; `decodingErrorMessage` would put "Invalid
    // request: " before it or replace it with a general text.
    if (e.kind() == DecodingError::Kind::dataCorrupted) return badRequest(e.description());
    return badRequest(decodingErrorMessage(std::current_exception()));
  } catch (...) {
    return badRequest(decodingErrorMessage(std::current_exception()));
  }
  if (auto problem = request->problem()) return badRequest(*problem);

  EmbeddingsResult result;
  try {
    // Not watched for a client that goes away once it runs; only the wait is.
    result = state->gate().withPermit([&] { return embedder->embed(request->input); }, tokenFor(context));
  } catch (...) {
    // This also covers a wait for the permit that ended because the client went away.
    return serverError(describe(std::current_exception()));
  }
  return jsonResponse(200, "OK", EmbeddingsResponse(result, *request, configuration.alias));
}

// Calls the backend directly, without going through the gate. An exception from `tokenize` is not
// caught here; `engineAPIMiddleware` turns it into a 500.
http::Response tokenize(http::RequestContext& context, const std::shared_ptr<HelperState>& state) {
  auto backend = state->backend();
  if (!backend) return notReadyResponse(*state);
  std::optional<TokenizeRequest> request;
  try {
    request = TokenizeRequest::decode(context.body());
  } catch (...) {
    return badRequest(decodingErrorMessage(std::current_exception()));
  }
  TokenizeResponse response{backend->tokenize(request->content, request->addSpecial.value_or(false))};
  return jsonResponse(200, "OK", response);
}

}  // namespace Routes

}  // namespace MLXHelperCore
