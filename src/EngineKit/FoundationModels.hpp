// The operating system's on-device language model framework, as the on-device
// engine sees it. Linux has no such framework: these are the shapes the
// engine hands to it and gets back, and a concrete model is supplied from
// outside (none on this platform; tests script one).
#pragma once

#include "EngineKit/JSONValue.hpp"

#include <conc/AsyncStream.hpp>
#include <conc/Task.hpp>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace EngineKit::FoundationModels {

// Content the model generated; its JSON text is its `jsonString`.
using GeneratedContent = JSONValue;
std::string jsonString(const GeneratedContent& content);

// The framework's schema, read from JSON text in its own dialect.
struct GenerationSchema {
  JSONValue root;
  // Nothing when the text is not a JSON object.
  static std::optional<GenerationSchema> decode(const std::string& jsonText);
  bool operator==(const GenerationSchema&) const = default;
};

struct GenerationOptions {
  // No sampling mode is ever chosen, so none is carried.
  std::optional<double> temperature;
  std::optional<std::int64_t> maximumResponseTokens;
  bool operator==(const GenerationOptions&) const = default;
};

// A tool the model may call; `call` gets the model's arguments.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual const std::string& name() const = 0;
  virtual const std::string& description() const = 0;
  virtual const GenerationSchema& parameters() const = 0;
  virtual std::string call(const GeneratedContent& arguments) = 0;
};

struct Segment {
  std::string id;
  std::string text;
  bool operator==(const Segment&) const = default;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  GenerationSchema parameters;
  bool operator==(const ToolDefinition&) const = default;
};

struct TranscriptToolCall {
  std::string id;
  std::string toolName;
  GeneratedContent arguments;
  bool operator==(const TranscriptToolCall&) const = default;
};

struct TranscriptEntry {
  enum class Kind { instructions, prompt, toolOutput, response, toolCalls };
  Kind kind = Kind::prompt;
  std::string id;
  std::vector<Segment> segments;
  std::vector<ToolDefinition> toolDefinitions;  // instructions
  GenerationOptions options;                    // prompt
  std::string toolCallID;                       // toolOutput
  std::string toolName;                         // toolOutput
  std::vector<TranscriptToolCall> calls;        // toolCalls
  bool operator==(const TranscriptEntry&) const = default;
};

using Transcript = std::vector<TranscriptEntry>;

// The model stopped because a tool threw `underlying`.
struct ToolCallError : std::exception {
  std::exception_ptr underlying;
  explicit ToolCallError(std::exception_ptr e) : underlying(std::move(e)) {}
  const char* what() const noexcept override { return "A tool failed."; }
};

struct GenerationError : std::exception {
  enum class Kind { exceededContextWindowSize, other };
  Kind kind = Kind::other;
  std::string localizedDescription;
  GenerationError(Kind k, std::string text) : kind(k), localizedDescription(std::move(text)) {}
  const char* what() const noexcept override { return localizedDescription.c_str(); }
};

struct LanguageModelError : std::exception {
  enum class Kind { contextSizeExceeded, other };
  Kind kind = Kind::other;
  std::optional<std::int64_t> tokenCount;
  std::optional<std::int64_t> contextSize;
  std::string localizedDescription;
  const char* what() const noexcept override { return localizedDescription.c_str(); }
};

class LanguageModelSession {
 public:
  virtual ~LanguageModelSession() = default;
  // The whole answer, shaped by `schema`.
  virtual conc::Task<GeneratedContent> respond(std::string prompt, GenerationSchema schema, bool includeSchemaInPrompt,
                                               GenerationOptions options) = 0;
  // Cumulative snapshots of the answer's text; may end with an error.
  virtual conc::AsyncStream<std::string> streamResponse(std::string prompt, GenerationOptions options) = 0;
};

class SystemLanguageModel {
 public:
  enum class UnavailableReason { deviceNotEligible, appleIntelligenceNotEnabled, modelNotReady, other };
  virtual ~SystemLanguageModel() = default;
  // Nothing when the model can be used now.
  virtual std::optional<UnavailableReason> availability() const = 0;
  virtual std::unique_ptr<LanguageModelSession> makeSession(std::vector<std::shared_ptr<Tool>> tools,
                                                            Transcript transcript) const = 0;
};

}  // namespace EngineKit::FoundationModels
