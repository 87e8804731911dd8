/*
 * Turns the HTTP replies of one engine into health, metrics and chat values, or into an
 * EngineClientError. Health and metrics build a request, wait for the whole reply and judge its
 * status. A chat stream instead runs as a producer on an executor, where each line read passes
 * through the SSE parser and decodeChunk to the stream's consumer. The producer takes its session
 * slot before it connects, and keeps a decoding error until the transfer has returned.
 */
#include "EngineKit/EngineClient.hpp"

#include "EngineKit/EngineClientError.hpp"
#include "EngineKit/SSEParser.hpp"

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <conc/ProducerStream.hpp>
#include <conc/ThreadPool.hpp>
#include <http/Client.hpp>
#include <textcoding/UTF8.hpp>

#include <atomic>
#include <charconv>
#include <memory>

namespace EngineKit {

using namespace std::chrono_literals;

namespace {

// A stream holds one thread for its whole read, so with sixteen running on this pool the next one
// waits for a thread. The pool is built on first use and shared by the clients given no executor.
conc::Executor& engineTrafficPool() {
  static conc::ThreadPool pool(16);
  return pool;
}

std::optional<std::int64_t> parseVersion(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "1.2" stops at the point and gives none, as does a value
  // too large for 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string EngineClient::baseURL(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// Trailing slashes go because makeRequest adds its own before the path. The executor and session
// are held as plain pointers, so both must outlive the client and its streams.
EngineClient::EngineClient(std::string baseURL, bool requestsProgress, std::map<std::string, std::string> headers,
                           conc::Executor* streamExecutor, EngineSession* session)
    : baseURL_(std::move(baseURL)),
      requestsProgress_(requestsProgress),
      headers_(std::move(headers)),
      streamExecutor_(streamExecutor ? streamExecutor : &engineTrafficPool()),
      session_(session ? session : &EngineSession::shared()) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
}

EngineClient::EngineClient(const LoadedModel& model, conc::Executor* streamExecutor)
    : EngineClient(model.baseURL(), true, {}, streamExecutor) {}

void EngineClient::checkStatus(int status, std::string_view body) {
  if (status == 200) return;
  std::optional<std::string> message;
  try {
    auto dto = OrvaneCore::makeSnakeCaseJSONDecoder().decode<ChatCompletionChunkDTO>(body);
    if (dto.error && dto.error->message) message = *dto.error->message;
  } catch (const std::exception&) {}
  // A body that is not JSON, or has no error message, is quoted instead, up to 500 bytes. If that
  // piece is not valid UTF-8, the error carries the status alone.
  if (!message) {
    auto head = body.substr(0, 500);
    if (textcoding::isValidUTF8(head)) message = std::string(head);
  }
  throw EngineClientError::http(status, std::move(message));
}

std::optional<ChatChunk> EngineClient::decodeChunk(std::string_view data) {
  ChatCompletionChunkDTO dto;
  try {
    dto = OrvaneCore::makeSnakeCaseJSONDecoder().decode<ChatCompletionChunkDTO>(data);
  } catch (const std::exception&) {
    // The first 200 characters, not bytes.
    std::string text = textcoding::toValidUTF8(data);
    std::size_t i = 0, chars = 0;
    while (i < text.size() && chars < 200) {
      i += textcoding::decodeUTF8At(text, i).length;
      ++chars;
    }
    throw EngineClientError::malformedChunk(text.substr(0, i));
  }
  // The status has already gone out as 200 when a reply fails midway, so the engine reports such a
  // failure as an event and it is raised here.
  if (dto.error) throw EngineClientError::server(dto.error->message.value_or("unknown error"));
  ChatChunk chunk;
  if (dto.choices && !dto.choices->empty()) {
    const auto& choice = dto.choices->front();
    if (choice.delta) {
      chunk.content = choice.delta->content.value_or("");
      chunk.reasoning = choice.delta->reasoningContent.value_or("");
      chunk.toolCalls = choice.delta->toolCalls.value_or(std::vector<ChatToolCallDelta>{});
    }
    chunk.finishReason = choice.finishReason;
  }
  chunk.usage = dto.usage;
  chunk.timings = dto.timings;
  chunk.promptProgress = dto.promptProgress;
  if (chunk == ChatChunk{}) return std::nullopt;
  return chunk;
}

conc::Task<EngineClient::HealthReport> EngineClient::healthReport() const {
  auto req = makeRequest("health", 2s);
  req.connectTimeout = 2s;
  auto reply = co_await sendWhole(std::move(req));
  HealthReport report;
  if (auto h = reply.header(apiVersionHeader)) report.engineAPI = parseVersion(*h);
  if (reply.status == 503) {
    report.health = Health::loading();
  } else if (reply.status == 200) {
    report.health = Health::ok();
    // A 200 with "loaded": false means loading. A body that is not JSON, or lacks that key, leaves
    // the health at ok.
    try {
      auto j = OrvaneCore::JSONDecoder::parse(reply.body);
      if (j.is_object() && j.contains("loaded") && j["loaded"].is_boolean() && !j["loaded"].get<bool>())
        report.health = Health::loading();
    } catch (const std::exception&) {}
  } else {
    report.health = Health::error(reply.status);
  }
  co_return report;
}

conc::Task<EngineClient::Health> EngineClient::health() const { co_return (co_await healthReport()).health; }

conc::Task<EngineMetrics> EngineClient::metrics() const {
  auto req = makeRequest("orvane/metrics", 2s);
  req.connectTimeout = 2s;
  auto reply = co_await sendWhole(std::move(req));
  checkStatus(reply.status, reply.body);
  auto dto = OrvaneCore::makeSnakeCaseJSONDecoder().decode<MetricsDTO>(reply.body);
  co_return EngineMetrics{dto.tokensPerSecond, dto.promptTokensPerSecond, dto.contextUsed,
                          dto.contextTotal,    dto.memoryBytes,           std::nullopt};
}

conc::AsyncStream<ChatChunk> EngineClient::streamChat(ChatRequest request) const {
  if (requestsProgress_ && request.stream && !request.returnProgress) request.returnProgress = true;
  auto req = makeRequest("v1/chat/completions", 86400s);
  req.method = "POST";
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Accept", "text/event-stream");
  // The total limit is a day, so a long generation is not cut off; ten minutes without data end it
  // instead.
  req.idleTimeout = 600s;
  return conc::producerStream<ChatChunk>(
      *streamExecutor_,
      [req = std::move(req), request = std::move(request),
       session = session_](conc::AsyncStream<ChatChunk>::Continuation out) mutable -> conc::Task<void> {
        req.body = engineRequestBody(request);
        auto cancel = std::make_shared<http::CancelToken>();
        auto token = co_await conc::currentToken();
        auto reg = token.onCancel([cancel] { cancel->cancel(); });
        SSEParser parser;
        bool done = false, sawFinish = false;
        std::string errorBody;
        std::exception_ptr failure;
        auto handle = [&](std::vector<SSEParser::Event> events) {
          for (auto& e : events) {
            if (done || failure) return;
            if (e.data == "[DONE]") {
              done = true;
              return;
            }
            try {
              if (auto chunk = decodeChunk(e.data)) {
                if (chunk->finishReason) sawFinish = true;
                out.yield(std::move(*chunk));
              }
            } catch (...) {
              // Kept rather than thrown through the HTTP client's callback; the callback's return
              // value then stops the read, and the error is rethrown after it.
              failure = std::current_exception();
            }
          }
        };
        auto slot = session->acquire(req.url, cancel.get());
        http::Client client;
        auto head = client.streamLines(
            req,
            [&](const http::ClientResponse& h, std::string_view line) {
              // An error reply is no event stream, so its lines are gathered for checkStatus, and
              // reading stops once they pass 64 KiB.
              if (h.status != 200) {
                if (!errorBody.empty()) errorBody += '\n';
                errorBody.append(line);
                return errorBody.size() <= 65536;
              }
              // Lines arrive without their line feed, which the parser needs: an empty line must
              // reach it as "\n" to end an event.
              std::string withEnd(line);
              withEnd += '\n';
              handle(parser.feed(withEnd));
              return !done && !failure;
            },
            cancel.get());
        if (head.status != 200) checkStatus(head.status, errorBody);
        if (failure) std::rethrow_exception(failure);
        if (done) co_return;
        // Releases an event that no blank line ended, which may itself be the [DONE] or hold the
        // finish reason tested below.
        handle(parser.finish());
        if (failure) std::rethrow_exception(failure);
        // A connection can close without an error in mid-reply. Either [DONE] or a finish reason
        // shows that the reply is whole; with neither, it counts as truncated.
        if (!done && !sawFinish) throw EngineClientError::server(std::string(truncatedReplyMessage));
      });
}

}  // namespace EngineKit
