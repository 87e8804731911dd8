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
#include <memory>
#include <optional>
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

}  // namespace APIServerKit
