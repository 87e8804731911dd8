/*
 * Carries a chat request to an engine and brings the answer back as decoded chunks. openEngineChat
 * takes a queue slot and then calls relayChat, which sends the request, puts the byte pieces
 * behind an idle limit and wraps them in a ChatChunkStream. The caller hands the resulting slot
 * and stream to readWholeChat or streamChatBody, which give the slot back on success, failure and
 * client departure. Coroutine work runs on the global executor while the calling thread blocks.
 * Cancellation stays separate from engine failure throughout, so a client that left is not
 * reported as an engine error.
 */
#include <APIServerKit/relay/ChatRelay.hpp>

#include <APIServerKit/models/SlotLease.hpp>
#include <APIServerKit/streaming/StreamIdleTimeout.hpp>

#include <EngineKit/EngineClientError.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>
#include <conc/CancellationToken.hpp>
#include <conc/TaskHandle.hpp>
#include <http/RequestContext.hpp>
#include <jsontext/Parse.hpp>
#include <textcoding/UTF8.hpp>

namespace APIServerKit {

namespace {

using Pieces = conc::AsyncStream<std::string>;

// Both parameters are taken by value, so the coroutine frame owns them while it is suspended.
conc::Task<EngineKit::EngineClient::ProxyReply> sendOn(EngineKit::EngineClient client, http::ClientRequest request) {
  co_return co_await client.proxyStream(std::move(request));
}

// Hands pieces on until the stream ends or `yield` returns false. `yield` is a plain pointer to
// the caller's function, so the caller has to wait for this task before that function goes away.
conc::Task<void> pumpPieces(std::shared_ptr<Pieces> pieces, const std::function<bool(std::string)>* yield) {
  while (auto piece = co_await pieces->next())
    if (!(*yield)(std::move(*piece))) co_return;
}

// The message of a refused request: the engine's JSON error message, else the
// start of its body as text, else the bare status.
std::string refusalMessage(unsigned status, const std::string& body) {
  // A body that is not JSON does not throw here; it fails is_object() and falls through to the
  // plain text.
  auto parsed = jsontext::parseOrderedOrDiscarded(body);
  if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_object()) {
    const auto& error = parsed["error"];
    if (error.contains("message") && error["message"].is_string()) return error["message"].get<std::string>();
  }
  // The cut at 500 bytes can split a multi-byte character, so the text is made valid UTF-8 after
  // it, not before.
  std::string text = textcoding::toValidUTF8(std::string_view(body).substr(0, 500));
  if (text.empty()) return "The engine returned " + std::to_string(status) + ".";
  return text;
}

}  // namespace

std::shared_ptr<RelayedStream> relayEnginePieces(Pieces pieces, std::chrono::nanoseconds idleLimit) {
  // Shared because the callback is copied as a std::function and the pump task needs the same
  // stream.
  auto shared = std::make_shared<Pieces>(std::move(pieces));
  return StreamIdleTimeout::relay(
      [shared](const std::function<bool(std::string)>& yield, http::Cancellation& cancellation) {
        auto task = conc::spawn(conc::globalExecutor(), pumpPieces(shared, &yield));
        // Registered before the blocking get(), so that a cancellation can stop a pump that is
        // waiting for the engine. The get() also keeps `yield` alive until the pump is done.
        cancellation.onCancel([task] { task.cancel(); });
        task.get();
      },
      idleLimit);
}

EngineKit::EngineClient::ProxyReply sendToEngine(const EngineKit::EngineClient& client, http::ClientRequest request,
                                                 http::RequestContext* requestContext) {
  auto sending = conc::spawn(conc::globalExecutor(), sendOn(client, std::move(request)));
  // Lets a departing client interrupt the get() below. Without a request context nothing here
  // cancels the sending.
  if (requestContext) requestContext->onCancel([sending] { sending.cancel(); });
  return sending.get();
}

// Returns queued events first and reads another piece only when the queue is empty, because one
// piece may complete no event, one or several. Once `ended_` is set, each later call returns
// nothing.
std::optional<EngineKit::ChatChunk> ChatChunkStream::next() {
  while (!ended_) {
    while (!events_.empty()) {
      std::string data = std::move(events_.front());
      events_.pop_front();
      if (data == "[DONE]") {
        // Whatever the engine sends after the end mark is not read.
        ended_ = true;
        events_.clear();
        pieces_->cancel();
        return std::nullopt;
      }
      try {
        // An event that decodes to no chunk is skipped and the loop goes on.
        if (auto chunk = EngineKit::EngineClient::decodeChunk(data)) return chunk;
      } catch (...) {
        // Set before the throw, so a call after the failure returns nothing instead of reading on
        // past the bad chunk.
        ended_ = true;
        pieces_->cancel();
        throw;
      }
    }
    std::optional<std::string> piece;
    try {
      piece = pieces_->next();
    } catch (...) {
      ended_ = true;
      throw;
    }
    auto events = piece ? parser_.feed(*piece) : parser_.finish();
    for (auto& event : events) events_.push_back(std::move(event.data));
    if (!piece && events_.empty()) ended_ = true;
    if (!piece) {
      // The bytes ended: what the parser still held is decoded, then the end.
      if (events_.empty()) break;
      // A made-up end mark behind the leftovers reuses the branch above: with one event X held,
      // the queue is X, "[DONE]", so this call can return X and the next one ends the stream.
      events_.push_back("[DONE]");
    }
  }
  return std::nullopt;
}

void ChatChunkStream::cancel() { pieces_->cancel(); }

http::ClientRequest enginePost(std::string_view path, std::string body) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = std::string(path);
  request.headers.set("Content-Type", "application/json");
  request.body = std::move(body);
  return request;
}

std::shared_ptr<SlotLease> takeEngineSlot(const EngineTarget& target, http::RequestContext& request) {
  try {
    return SlotLease::acquire(target.queue, request.cancellation());
  } catch (const conc::CancellationError&) {
    // The wait is cancelled either by the client leaving or by the queue closing under it; the
    // request's own state tells which. Only the second becomes an error to show.
    if (request.cancelled()) throw;
    throw APIError::modelUnavailable(
        target.model.request.modelID.rawValue() + " was unloaded while the request was waiting. Retry.", 5);
  }
}

std::shared_ptr<ChatChunkStream> relayChat(const EngineKit::JSONValue& body, const EngineTarget& target,
                                           std::chrono::nanoseconds idleTimeout, http::RequestContext* request) {
  const std::string modelID = target.model.request.modelID.rawValue();
  http::ClientRequest engineRequest = enginePost("/v1/chat/completions", OrvaneCore::JSONEncoder().encode(body));
  engineRequest.headers.set("Accept", "text/event-stream");

  std::optional<EngineKit::EngineClient::ProxyReply> reply;
  try {
    reply.emplace(sendToEngine(target.client, std::move(engineRequest), request));
  } catch (const conc::CancellationError&) {
    // Caught ahead of std::exception, so that a cancellation is not turned into an unavailable
    // engine.
    throw;
  } catch (const std::exception& e) {
    // A departed client can also surface as a transport error, so the request is asked before the
    // engine is blamed.
    if (request && request->cancelled()) throw conc::CancellationError();
    throw APIError::modelUnavailable("The engine for " + modelID + " isn't responding: " + e.what(), 5);
  }

  auto pieces = relayEnginePieces(std::move(reply->body), idleTimeout);
  const unsigned status = static_cast<unsigned>(reply->head.status);
  if (status < 200 || status > 299) {
    // A refusal is read to its end under the same idle limit, since its message is in the body.
    // The status is kept: 404 goes out as an invalid request, 503 as a server error.
    std::string whole;
    while (auto piece = pieces->next()) whole += *piece;
    const auto kind = status < 500 ? APIError::Kind::invalidRequest : APIError::Kind::server;
    throw APIError(status, statusReason(status), kind, refusalMessage(status, whole));
  }
  if (request)
    request->onCancel([weak = std::weak_ptr<RelayedStream>(pieces)] {
      if (auto s = weak.lock()) s->cancel();
    });
  return std::make_shared<ChatChunkStream>(std::move(pieces));
}

// Rethrows the stored exception to sort it by type, with the specific handlers ahead of
// std::exception. An APIError passes unchanged and everything else becomes a server error.
// Cancellation has no case of its own, so callers filter it out first.
APIError streamFailureError(std::exception_ptr error, const std::string& modelID) {
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const APIError& e) {
    return e;
  } catch (const StreamIdleTimeout::Expired&) {
    message = modelID + " sent nothing for 5 minutes, so the request was ended.";
  } catch (const EngineKit::EngineClientError& e) {
    using Case = EngineKit::EngineClientError::Case;
    if (e.errorCase() == Case::server)
      message = e.message().value_or("");
    else if (e.errorCase() == Case::malformedChunk)
      message = "The engine sent something unexpected: " + e.message().value_or("");
    else
      message = e.what();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "The engine's reply ended with an unknown failure.";
  }
  return APIError::serverError(std::move(message));
}

// A missing count leaves the caller's value alone, so this can run on every chunk and the latest
// count stays. Once a chunk has usage its timings are ignored, even if usage lacks one of the
// counts.
void takeTokenCounts(const EngineKit::ChatChunk& chunk, std::int64_t& input, std::int64_t& output) {
  if (chunk.usage) {
    if (chunk.usage->promptTokens) input = *chunk.usage->promptTokens;
    if (chunk.usage->completionTokens) output = *chunk.usage->completionTokens;
  } else if (chunk.timings) {
    if (chunk.timings->promptN) input = *chunk.timings->promptN;
    if (chunk.timings->predictedN) output = *chunk.timings->predictedN;
  }
}

APIError argumentsOutOfOrderError() {
  return APIError::serverError(
      "The engine sent a tool call's arguments out of order, so the reply was ended before passing on a cut call.");
}

EngineChat openEngineChat(const EngineKit::JSONValue& body, const EngineTarget& target,
                          std::chrono::nanoseconds idleTimeout, http::RequestContext& request) {
  std::shared_ptr<SlotLease> lease = takeEngineSlot(target, request);
  try {
    return {lease, relayChat(body, target, idleTimeout, &request)};
  } catch (...) {
    // No EngineChat exists yet to carry the lease, so it is given back here. After a successful
    // return that duty passes to whoever reads the stream.
    lease->release();
    throw;
  }
}

void readWholeChat(const EngineChat& chat, http::RequestContext& request, const std::string& modelID,
                   const std::function<void(const EngineKit::ChatChunk&)>& absorb) {
  try {
    while (auto chunk = chat.chunks->next()) absorb(*chunk);
  } catch (const conc::CancellationError&) {
    chat.lease->releaseLater();
    throw;
  } catch (...) {
    chat.lease->releaseLater();
    // Whatever the stream threw, a client that has left makes it a cancellation.
    if (request.cancelled()) throw conc::CancellationError();
    throw streamFailureError(std::current_exception(), modelID);
  }
  chat.lease->release();
}

void streamChatBody(const EngineChat& chat, const std::string& modelID, const std::function<void()>& relay,
                    const std::function<void(const APIError&)>& writeError, const std::function<void()>& finished) {
  auto leave = [&chat] {
    chat.chunks->cancel();
    chat.lease->releaseLater();
  };
  // Holds a failure that can still be told to the client; cancellation and ClientGone leave at
  // once, as nobody is there to read an error.
  std::exception_ptr failure;
  try {
    relay();
  } catch (const conc::CancellationError&) {
    leave();
    throw;
  } catch (const ClientGone&) {
    leave();
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    chat.chunks->cancel();
    try {
      writeError(streamFailureError(failure, modelID));
    } catch (...) {
      // Writing the error can itself fail when the client has gone. The slot is still given back,
      // and `finished` does not run.
      chat.lease->releaseLater();
      throw;
    }
  }
  // Reached after a complete relay and also after a written error, so `finished` must suit both
  // endings.
  finished();
  chat.lease->release();
}

}  // namespace APIServerKit
