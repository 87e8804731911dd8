// The engine chat relay shared by the dialects that translate their requests
// into the engine's chat request (Anthropic, Ollama, Responses): the request
// is sent to the target's engine, the streamed answer is read as chat chunks,
// and a failed stream is turned into the error the client is shown.
#pragma once

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/loading/EngineTarget.hpp>

#include <EngineKit/ChatChunk.hpp>
#include <EngineKit/EngineClient.hpp>
#include <EngineKit/JSONValue.hpp>
#include <EngineKit/SSEParser.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace http {
class RequestContext;
}

namespace APIServerKit {

class RelayedStream;

// The engine's byte pieces behind the idle limit; cancelling the relay drops
// the engine request.
std::shared_ptr<RelayedStream> relayEnginePieces(conc::AsyncStream<std::string> pieces,
                                                 std::chrono::nanoseconds idleLimit);

// Sends one request through the engine client, blocking the calling thread.
EngineKit::EngineClient::ProxyReply sendToEngine(const EngineKit::EngineClient& client, http::ClientRequest request,
                                                 http::RequestContext* requestContext = nullptr);

// A JSON POST to `path` of an engine.
http::ClientRequest enginePost(std::string_view path, std::string body);

class SlotLease;
// One slot of the target's queue, in arrival order. Throws
// conc::CancellationError when the client went away and APIError 503 when
// the model was unloaded while the request waited.
std::shared_ptr<SlotLease> takeEngineSlot(const EngineTarget& target, http::RequestContext& request);

// The chat chunks of one relayed reply, read by one consumer.
class ChatChunkStream {
 public:
  explicit ChatChunkStream(std::shared_ptr<RelayedStream> pieces) : pieces_(std::move(pieces)) {}

  // The next chunk, or nothing at the end ("[DONE]" or the end of the bytes).
  // Throws what ended the stream: StreamIdleTimeout::Expired, an
  // EngineClientError for a chunk that cannot be read, or the transport's
  // failure.
  std::optional<EngineKit::ChatChunk> next();
  // Ends the engine request; later calls of next() end the stream.
  void cancel();

 private:
  std::shared_ptr<RelayedStream> pieces_;
  EngineKit::SSEParser parser_;
  std::deque<std::string> events_;
  bool ended_ = false;
};

// Sends `body` to the engine of `target` as a streamed chat request. Throws
// APIError 503 "model_unavailable" when the engine cannot be reached and the
// engine's own status with its message for a refused request. With a request
// context, a client that goes away cancels the sending and the stream.
std::shared_ptr<ChatChunkStream> relayChat(const EngineKit::JSONValue& body, const EngineTarget& target,
                                           std::chrono::nanoseconds idleTimeout,
                                           http::RequestContext* request = nullptr);

// Why a relayed stream ended, as the error the client is shown.
APIError streamFailureError(std::exception_ptr error, const std::string& modelID);

// Takes a chunk's token counts into `input` and `output`: its usage when it
// carries one, else its timings; each count only when present.
void takeTokenCounts(const EngineKit::ChatChunk& chunk, std::int64_t& input, std::int64_t& output);

// Ends a stream whose engine sent a tool call's argument piece after the call
// was closed: a closed call cannot be reopened, and a cut call is not sent.
APIError argumentsOutOfOrderError();

// Thrown by the writer of a streamed body when a write fails: the client
// closed the connection.
struct ClientGone : std::runtime_error {
  ClientGone() : std::runtime_error("the client closed the connection") {}
};

// The slot and the engine stream of one relayed chat reply.
struct EngineChat {
  std::shared_ptr<SlotLease> lease;
  std::shared_ptr<ChatChunkStream> chunks;
};

// Takes one slot of the target's engine and opens its chat stream for
// `body`; the slot is given back when the stream cannot be opened. Throws as
// takeEngineSlot and relayChat do.
EngineChat openEngineChat(const EngineKit::JSONValue& body, const EngineTarget& target,
                          std::chrono::nanoseconds idleTimeout, http::RequestContext& request);

// Passes every chunk of a whole reply to `absorb`, then gives the slot back.
// A failed stream gives the slot back without waiting and throws the error
// the client is shown, or conc::CancellationError when the client went away.
void readWholeChat(const EngineChat& chat, http::RequestContext& request, const std::string& modelID,
                   const std::function<void(const EngineKit::ChatChunk&)>& absorb);

// The body of a streamed reply: `relay` reads the chunks and writes what they
// give, throwing ClientGone when a write fails; any other failure of the
// stream is written by `writeError` as the last thing sent. Then `finished`
// runs and the slot is given back. When the client leaves, the engine request
// is dropped, the slot is given back without waiting and the body ends with
// the throw.
void streamChatBody(const EngineChat& chat, const std::string& modelID, const std::function<void()>& relay,
                    const std::function<void(const APIError&)>& writeError, const std::function<void()>& finished);

}  // namespace APIServerKit
