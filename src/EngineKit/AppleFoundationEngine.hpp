// The chat engine of the operating system's on-device model. Each request is
// rebuilt into instructions, a transcript of earlier turns and one prompt;
// the request's tools are offered as tools that never run: a call is caught,
// generation stops and the calls go back as tool-call deltas.
#pragma once

#include "EngineKit/ChatEngine.hpp"
#include "EngineKit/FoundationModels.hpp"

#include <conc/Executor.hpp>

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace EngineKit {

namespace AppleOnDeviceModel {

enum class Unavailable { systemTooOld, deviceNotEligible, appleIntelligenceNotEnabled, modelNotReady };
std::string message(Unavailable reason);

// Why the on-device model cannot be used, or nothing. Without the framework
// (this platform) the answer is systemTooOld.
std::optional<Unavailable> availability(const FoundationModels::SystemLanguageModel* model);

struct Conversation {
  enum class Speaker { user, assistant, tool };
  struct Turn {
    Speaker speaker = Speaker::user;
    std::string text;
    std::vector<ChatToolCall> calls;
    std::optional<std::string> callID;
    std::optional<std::string> toolName;
    bool operator==(const Turn&) const = default;
  };

  std::optional<std::string> instructions;
  std::vector<Turn> history;
  std::string prompt;

  // Throws EngineClientError::server when there is nothing to answer.
  Conversation(const std::vector<ChatMessage>& messages, bool nativeTools);
  Conversation(std::optional<std::string> instructions, std::vector<Turn> history, std::string prompt)
      : instructions(std::move(instructions)), history(std::move(history)), prompt(std::move(prompt)) {}

  static std::string followUpPrompt(const std::optional<std::string>& request);
  bool operator==(const Conversation&) const = default;
};

std::string contextOverflowMessage(std::optional<std::int64_t> tokenCount, std::optional<std::int64_t> limit);

}  // namespace AppleOnDeviceModel

class AppleFoundationEngine : public ChatEngine {
 public:
  static constexpr std::string_view modelID = "apple-foundation";
  static constexpr std::string_view displayName = "Apple Intelligence (on device)";
  static constexpr std::int64_t contextLength = 4096;

  // The calls caught during one request, shared by its tools.
  struct CaughtCalls {
    std::mutex lock;
    std::vector<ChatToolCall> calls;
    // Appends one call with a fresh "call_XXXXXXXX" id; hold `lock`.
    void record(const std::string& toolName, const std::string& arguments);
  };

  // Thrown by a catching tool to stop generation once a call is recorded.
  struct CaughtCall : std::exception {
    const char* what() const noexcept override { return "Tool call caught."; }
  };

  class CatchingTool : public FoundationModels::Tool {
   public:
    CatchingTool(std::string name, std::string description, FoundationModels::GenerationSchema parameters,
                 std::shared_ptr<CaughtCalls> caught)
        : name_(std::move(name)),
          description_(std::move(description)),
          parameters_(std::move(parameters)),
          caught_(std::move(caught)) {}
    const std::string& name() const override { return name_; }
    const std::string& description() const override { return description_; }
    const FoundationModels::GenerationSchema& parameters() const override { return parameters_; }
    // Records the call and throws CaughtCall; never returns.
    std::string call(const FoundationModels::GeneratedContent& arguments) override;

   private:
    std::string name_;
    std::string description_;
    FoundationModels::GenerationSchema parameters_;
    std::shared_ptr<CaughtCalls> caught_;
  };

  struct ToolDescription {
    std::string name;
    std::string description;
    std::optional<JSONValue> parameters;
    bool operator==(const ToolDescription&) const = default;
  };

  // The work of each request runs on `executor`, against `model`.
  AppleFoundationEngine(conc::Executor& executor, std::shared_ptr<const FoundationModels::SystemLanguageModel> model)
      : executor_(&executor), model_(std::move(model)) {}

  conc::AsyncStream<ChatChunk> streamChat(ChatRequest request) const override;

  // Converting a request's tools and response format into the framework's
  // schema dialect. Nothing means the schema cannot be expressed.
  static std::vector<ToolDescription> toolSpecs(const std::vector<JSONValue>& tools);
  static std::optional<JSONValue> objectSchema(const JSONValue::Object& source, const std::string& title);
  static std::optional<JSONValue> propertySchema(const JSONValue& value, const std::string& name);
  static std::optional<JSONValue> responseSchema(const JSONValue& schema, const std::string& name);
  static std::vector<std::shared_ptr<CatchingTool>> makeTools(const std::vector<JSONValue>& tools,
                                                              std::shared_ptr<CaughtCalls> caught);
  static std::optional<FoundationModels::GenerationSchema> generationSchema(
      const std::optional<ChatResponseFormat>& format);

  static FoundationModels::Transcript makeTranscript(const AppleOnDeviceModel::Conversation& conversation,
                                                     const std::vector<std::shared_ptr<CatchingTool>>& tools);
  // The error a failed request's stream ends with.
  static std::exception_ptr mapError(std::exception_ptr error);

 private:
  conc::Executor* executor_;
  std::shared_ptr<const FoundationModels::SystemLanguageModel> model_;
};

namespace AppleOnDeviceModel {
// The engine when the model can be used now, else nothing.
std::shared_ptr<AppleFoundationEngine> availableEngine(
    conc::Executor& executor, std::shared_ptr<const FoundationModels::SystemLanguageModel> model);
}  // namespace AppleOnDeviceModel

}  // namespace EngineKit
