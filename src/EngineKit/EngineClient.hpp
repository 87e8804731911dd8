// The application's HTTP client for one running engine program on the
// loopback interface: chat replies streamed as server-sent events and turned
// into ChatChunk values, the health report and the live metrics. One call is
// one HTTP request; the client never retries and holds no state between calls.
#pragma once

#include "EngineKit/ChatEngine.hpp"
#include "EngineKit/EngineSession.hpp"
#include "EngineKit/LoadedModel.hpp"

#include <conc/AsyncStream.hpp>
#include <conc/Executor.hpp>
#include <conc/Task.hpp>
#include <http/Client.hpp>

#include <chrono>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace EngineKit {

class EngineClient : public ChatEngine {
 public:
  struct Health {
    enum class Kind { error, ok, loading };
    Kind kind = Kind::ok;
    std::int64_t status = 0;  // error only
    static Health ok() { return {Kind::ok, 0}; }
    static Health loading() { return {Kind::loading, 0}; }
    static Health error(std::int64_t status) { return {Kind::error, status}; }
    bool operator==(const Health&) const = default;
  };
  struct HealthReport {
    Health health;
    std::optional<std::int64_t> engineAPI;
    bool operator==(const HealthReport&) const = default;
  };

  static constexpr std::string_view apiVersionHeader = "orvane-engine-api";
  static constexpr std::string_view truncatedReplyMessage =
      "The engine stopped answering before the reply was finished.";

  // "http://127.0.0.1:<port>"
  static std::string baseURL(int port);

  // Stream producers block a thread while they read, so they run on
  // `streamExecutor` (by default a pool kept for engine traffic). Every
  // request takes a connection of `session` (by default the shared one).
  EngineClient(std::string baseURL, bool requestsProgress = true, std::map<std::string, std::string> headers = {},
               conc::Executor* streamExecutor = nullptr, EngineSession* session = nullptr);
  // The client of a loaded model: its base URL, progress requested, no
  // extra headers.
  explicit EngineClient(const LoadedModel& model, conc::Executor* streamExecutor = nullptr);

  const std::string& baseURLText() const { return baseURL_; }

  conc::AsyncStream<ChatChunk> streamChat(ChatRequest request) const override;
  conc::Task<HealthReport> healthReport() const;
  conc::Task<Health> health() const;
  conc::Task<EngineMetrics> metrics() const;

  // One processing slot of llama-server.
  struct Slot {
    std::int64_t id = 0;
    std::optional<std::int64_t> nCtx;
    std::optional<bool> isProcessing;
    bool operator==(const Slot&) const = default;
  };
  struct Embeddings {
    std::vector<std::vector<double>> vectors;
    std::optional<std::int64_t> promptTokens;
    bool operator==(const Embeddings&) const = default;
  };
  // The engine's reply head and its body as it arrives, cut after each line
  // feed or every 16 KiB, for relaying byte for byte.
  struct ProxyReply {
    http::ClientResponse head;
    conc::AsyncStream<std::string> body;
  };

  // Smaller routes; each is one request with a whole JSON reply.
  conc::Task<std::string> postJSON(std::string path, std::string body, std::chrono::seconds timeout) const;
  conc::Task<std::vector<Slot>> slots() const;
  conc::Task<std::vector<std::int64_t>> tokenize(std::string text, bool addSpecial) const;
  conc::Task<std::int64_t> countTokens(std::string body) const;
  conc::Task<std::string> applyTemplate(std::string body) const;
  conc::Task<Embeddings> embeddings(std::vector<std::string> texts) const;

  // Sends a caller's request to the engine under the same path and query
  // (scheme, host and port come from the base URL) and hands back the reply
  // whatever its status. The extra headers replace the caller's fields of
  // the same name; the default time-out of 60 s becomes 600 s.
  conc::Task<ProxyReply> proxyStream(http::ClientRequest request) const;

  // One event's data as a chunk; none for the empty chunk.
  static std::optional<ChatChunk> decodeChunk(std::string_view data);
  // Throws EngineClientError::http unless the status is 200.
  static void checkStatus(int status, std::string_view body);

 private:
  // A request for `path` with the extra headers set; fixed fields set by the
  // caller afterwards win over them.
  http::ClientRequest makeRequest(std::string_view path, std::chrono::milliseconds timeout) const;
  // Sends one request and waits for the whole reply; the calling task's
  // cancellation cancels the transfer.
  conc::Task<http::ClientResponse> sendWhole(http::ClientRequest request) const;

  std::string baseURL_;
  bool requestsProgress_;
  std::map<std::string, std::string> headers_;
  conc::Executor* streamExecutor_;
  EngineSession* session_;
};

}  // namespace EngineKit
