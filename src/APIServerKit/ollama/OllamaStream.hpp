// The reply of the Ollama chat and generate routes, assembled from the
// engine's chat chunks: the lines of a streamed reply (newline-delimited
// JSON), the closing object with its statistics, and the tool calls gathered
// by the engine's index.
#pragma once

#include <EngineKit/ChatChunk.hpp>
#include <EngineKit/JSONValue.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace APIServerKit {

class OllamaStream {
 public:
  enum class Mode { chat, generate };

  struct ToolCall {
    std::string id;
    std::string name;
    std::string arguments;  // the fragments as received, meant to be one JSON object
    bool operator==(const ToolCall&) const = default;
  };

  OllamaStream(std::string model, Mode mode, std::chrono::nanoseconds loadDuration);

  // The lines one chunk gives: its thinking, then its content.
  std::vector<EngineKit::JSONValue> absorb(const EngineKit::ChatChunk& chunk);
  // The lines that close a streamed reply: the tool calls (chat mode), then
  // the closing object.
  std::vector<EngineKit::JSONValue> finish() const;
  EngineKit::JSONValue finalLine(const std::string& content, const std::optional<std::string>& thinking,
                                 bool includeToolCalls) const;
  EngineKit::JSONValue chunkLine(const std::string& content, const std::optional<std::string>& thinking) const;
  EngineKit::JSONValue message(const std::string& content, const std::optional<std::string>& thinking,
                               bool includeToolCalls) const;
  EngineKit::JSONValue toolCallsJSON() const;

  const std::string& content() const { return content_; }
  const std::string& thinking() const { return thinking_; }
  const std::map<std::int64_t, ToolCall>& calls() const { return calls_; }
  std::int64_t promptTokens() const { return promptTokens_; }
  std::int64_t completionTokens() const { return completionTokens_; }
  // Prompt and completion tokens together, as the request log counts them.
  std::int64_t tokenCount() const;

 private:
  // "model", "created_at" and the mode's text members ("response" and
  // "thinking", or "message").
  EngineKit::JSONValue::Object lineHead(const std::string& content, const std::optional<std::string>& thinking,
                                        bool includeToolCalls) const;

  std::string model_;
  Mode mode_;
  std::chrono::nanoseconds loadDuration_;
  std::chrono::steady_clock::time_point started_;
  std::string content_;
  std::string thinking_;
  std::map<std::int64_t, ToolCall> calls_;
  std::optional<std::string> finishReason_;
  std::int64_t promptTokens_ = 0;
  std::int64_t completionTokens_ = 0;
  std::optional<double> promptMs_;
  std::optional<double> predictedMs_;
};

// The bytes of one line: the object as compact JSON ("{}" for anything else)
// and one line feed.
std::string ollamaLine(const EngineKit::JSONValue& line);

// Milliseconds as whole nanoseconds: saturated at the ends of the signed
// 64-bit range, 0 for a value that is not finite.
std::int64_t nanosecondsOfMilliseconds(double milliseconds);

}  // namespace APIServerKit
