// The application's HTTP client for one running engine program on the
// loopback interface: chat replies streamed as server-sent events and turned
// into ChatChunk values, the health report and the live metrics. One call is
// one HTTP request; the client never retries and holds no state between calls.
#pragma once

#include "EngineKit/ChatEngine.hpp"

#include <conc/Executor.hpp>
#include <conc/Task.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace EngineKit {

// The live metrics of a loaded model.
struct EngineMetrics {
    std::optional<double> tokensPerSecond;
    std::optional<double> promptTokensPerSecond;
    std::optional<std::int64_t> contextUsed;
    std::optional<std::int64_t> contextTotal;
    std::optional<std::uint64_t> memoryBytes;
    std::optional<double> draftAcceptance;
    bool operator==(const EngineMetrics&) const = default;
};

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
    // `streamExecutor` (by default a pool kept for engine traffic).
    EngineClient(std::string baseURL, bool requestsProgress = true, std::map<std::string, std::string> headers = {},
                 conc::Executor* streamExecutor = nullptr);

    const std::string& baseURLText() const { return baseURL_; }

    conc::AsyncStream<ChatChunk> streamChat(ChatRequest request) const override;
    conc::Task<HealthReport> healthReport() const;
    conc::Task<Health> health() const;
    conc::Task<EngineMetrics> metrics() const;

    // One event's data as a chunk; none for the empty chunk.
    static std::optional<ChatChunk> decodeChunk(std::string_view data);
    // Throws EngineClientError::http unless the status is 200.
    static void checkStatus(int status, std::string_view body);

private:
    std::string baseURL_;
    bool requestsProgress_;
    std::map<std::string, std::string> headers_;
    conc::Executor* streamExecutor_;
};

}  // namespace EngineKit
