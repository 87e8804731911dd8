// How a chat request's conversation becomes the model's input: each request
// message becomes a runtime chat message (pictures decoded), the chat goes
// through the container's input processor (chat template and tokenizer), and
// a conversation that the chat template refuses is retried once with
// assistant turns of several tool calls split into one turn per call.
#pragma once

#include <MLXHelperEngine/PictureDecoding.hpp>

#include <MLXHelperCore/ChatCompletionRequest.hpp>
#include <MLXHelperCore/JSON.hpp>

#include <LMCommon/input/Chat.hpp>
#include <LMCommon/json/JSONValue.hpp>
#include <LMCommon/input/LMInput.hpp>
#include <LMCommon/models/ModelContainer.hpp>
#include <LMCommon/json/PlainValue.hpp>
#include <LMCommon/toolcalls/ToolCall.hpp>

#include <conc/Task.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace MLXHelperEngine {

// The model's input with the tool definitions and template context that went
// into it.
struct ChatInput {
  LMCommon::LMInput input;
  std::optional<std::vector<LMCommon::ToolDeclaration>> tools;
  std::optional<LMCommon::PlainValue> templateContext;
};

// Throws RequestError (invalid) when a picture is sent to a model that reads
// none.
void checkImageSupport(const MLXHelperCore::ChatCompletionRequest& request, bool supportsImages);

// The request's tool definitions and template context as the chat template
// reads them.
std::optional<std::vector<LMCommon::ToolDeclaration>> toolDefinitions(
    const MLXHelperCore::ChatCompletionRequest& request);
std::optional<LMCommon::PlainValue> templateContext(const MLXHelperCore::ChatCompletionRequest& request);

// Throws RequestError (invalid) for pictures without image support, for a
// picture the model's processor cannot take (too small, too narrow: with the
// processor's text) and for a conversation the chat template refuses; other
// failures of the container pass unchanged.
conc::Task<ChatInput> prepareChatInput(const MLXHelperCore::ChatCompletionRequest& request,
                                       std::shared_ptr<LMCommon::ModelContainer> container, bool supportsImages,
                                       PictureDecoding pictures = {});

// One request message as the runtime states it, its pictures decoded with
// `pictures`. Throws RequestError (invalid) for a picture that does not
// decode or is too large to decode.
LMCommon::Chat::Message convertMessage(const MLXHelperCore::RequestMessage& message,
                                       const PictureDecoding& pictures = {});

// The request's JSON value as the runtime's, case for case.
LMCommon::JSONValue runtimeJSONValue(const MLXHelperCore::JSON& value);

// The text to report when `error` is the chat template's refusal; nothing for
// any other error.
std::optional<std::string> templateRefusalMessage(const std::exception_ptr& error);

// Each assistant turn with two or more tool calls becomes one turn per call,
// each followed by its own result when the request has one.
std::vector<MLXHelperCore::RequestMessage> splitMultiToolCallTurns(
    const std::vector<MLXHelperCore::RequestMessage>& messages);

}  // namespace MLXHelperEngine
