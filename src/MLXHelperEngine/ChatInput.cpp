/*
 * Converts a request into model input: pictures are checked against the model, tools and template
 * context are translated, then each message is converted and the chat is handed to the container.
 * When the chat template refuses the conversation, the messages are rewritten with one tool call
 * per assistant turn and the same path runs a second time. Errors that are neither a template
 * refusal nor a picture refusal leave unchanged. The conversion helpers keep no state, so both
 * attempts depend only on their arguments.
 */
#include <MLXHelperEngine/ChatInput.hpp>

#include <MLXHelperCore/RequestError.hpp>

#include <LMCommon/input/UserInput.hpp>

#include <LMVision/VLMError.hpp>

#include <jinja/TemplateException.hpp>

#include <type_traits>
#include <utility>
#include <variant>

namespace MLXHelperEngine {

using LMCommon::Chat::Message;
using MLXHelperCore::RequestError;
using MLXHelperCore::RequestMessage;

namespace {

LMCommon::PlainValue plainObject(const std::map<std::string, MLXHelperCore::SendableValue>& members) {
  LMCommon::PlainValue object = LMCommon::PlainValue::object();
  for (const auto& [key, value] : members) object[key] = value;
  return object;
}

// Steps 3 to 5 of one attempt: convert, assemble, let the container prepare.
// The processor's refusal of a picture it cannot take is the request's
// fault: it is answered as an invalid request with the processor's text.
conc::Task<LMCommon::LMInput> prepareOnce(const std::vector<RequestMessage>& messages,
                                          const std::optional<std::vector<LMCommon::ToolDeclaration>>& tools,
                                          const std::optional<LMCommon::PlainValue>& context,
                                          LMCommon::ModelContainer& container, const PictureDecoding& pictures) {
  std::vector<Message> chat;
  chat.reserve(messages.size());
  // Pictures are decoded here, outside the try block, so a decoding error leaves as it was thrown.
  for (const auto& message : messages) chat.push_back(convertMessage(message, pictures));
  // Carries the processor's text out of the handler, so that the request error is thrown after the
  // original one has been released.
  std::optional<std::string> refusal;
  try {
    co_return co_await container.prepare(LMCommon::UserInput::fromChat(std::move(chat), {}, tools, context));
  } catch (const LMVision::VLMError& error) {
    if (error.kind() != LMVision::VLMError::Kind::imageProcessingFailure) throw;
    refusal = error.what();
  }
  throw RequestError::invalid(*refusal);
}

}  // namespace

void checkImageSupport(const MLXHelperCore::ChatCompletionRequest& request, bool supportsImages) {
  if (!supportsImages && request.hasImages()) throw RequestError::imagesUnsupported();
}

std::optional<std::vector<LMCommon::ToolDeclaration>> toolDefinitions(
    const MLXHelperCore::ChatCompletionRequest& request) {
  auto declarations = request.toolDeclarations();
  // A request without tool declarations stays without a value, while an empty list stays an empty
  // list.
  if (!declarations) return std::nullopt;
  std::vector<LMCommon::ToolDeclaration> tools;
  tools.reserve(declarations->size());
  for (auto& declaration : *declarations) tools.push_back(std::move(declaration));
  return tools;
}

std::optional<LMCommon::PlainValue> templateContext(const MLXHelperCore::ChatCompletionRequest& request) {
  auto context = request.templateContext();
  if (!context) return std::nullopt;
  return plainObject(*context);
}

conc::Task<ChatInput> prepareChatInput(const MLXHelperCore::ChatCompletionRequest& request,
                                       std::shared_ptr<LMCommon::ModelContainer> container, bool supportsImages,
                                       PictureDecoding pictures) {
  // Comes first so that a model without image support is reported before any picture is decoded.
  checkImageSupport(request, supportsImages);
  auto tools = toolDefinitions(request);
  auto context = templateContext(request);

  // The error is carried out of the handler because C++ does not allow co_await inside a catch
  // block, and the second attempt has to await.
  std::exception_ptr failure;
  try {
    auto input = co_await prepareOnce(request.messages, tools, context, *container, pictures);
    // Tools and context are moved only after the attempt has succeeded, so a refused first attempt
    // leaves both whole for the second.
    co_return ChatInput{std::move(input), std::move(tools), std::move(context)};
  } catch (...) {
    failure = std::current_exception();
  }
  auto refusal = templateRefusalMessage(failure);
  if (!refusal) std::rethrow_exception(failure);

  // One more attempt, only when splitting tool-call turns changes anything.
  auto rewritten = splitMultiToolCallTurns(request.messages);
  // Equal lists mean that no assistant turn had two or more calls; a second attempt would send the
  // same conversation again, so the first refusal is reported.
  if (rewritten == request.messages) throw RequestError::invalid(*refusal);
  try {
    auto input = co_await prepareOnce(rewritten, tools, context, *container, pictures);
    co_return ChatInput{std::move(input), std::move(tools), std::move(context)};
  } catch (...) {
    failure = std::current_exception();
  }
  // From here on the second attempt's error counts; the first refusal text is overwritten.
  refusal = templateRefusalMessage(failure);
  if (!refusal) std::rethrow_exception(failure);
  throw RequestError::invalid(*refusal);
}

Message convertMessage(const RequestMessage& message, const PictureDecoding& pictures) {
  using Role = RequestMessage::Role;
  Message out;
  out.content = message.content;
  switch (message.role) {
    case Role::system:
    // The runtime message gets the system role for both, so the template cannot tell a developer
    // message from a system one.
    case Role::developer: out.role = Message::Role::system; break;
    case Role::user: out.role = Message::Role::user; break;
    case Role::assistant:
      out.role = Message::Role::assistant;
      // An empty list of calls is treated like a missing one and leaves out.tool unset.
      if (message.toolCalls && !message.toolCalls->empty()) {
        std::vector<LMCommon::ToolCall> calls;
        for (const auto& call : *message.toolCalls) {
          LMCommon::JSONObject arguments;
          for (const auto& [key, value] : call.function.arguments) arguments.emplace(key, runtimeJSONValue(value));
          LMCommon::ToolCall converted;
          converted.function = LMCommon::ToolCall::Function(call.function.name, std::move(arguments));
          converted.id = call.id;
          calls.push_back(std::move(converted));
        }
        out.tool = Message::Tool::calls(std::move(calls));
      }
      break;
    case Role::tool:
      out.role = Message::Role::tool;
      // Either the call id or the name is enough to mark the message as a tool result; with
      // neither, it carries just its role and content.
      if (message.toolCallID || message.name) out.tool = Message::Tool::result(message.toolCallID, message.name);
      break;
  }
  for (const auto& image : message.images) out.images.push_back(decodePicture(image, pictures));
  return out;
}

// Visits the stored alternative and rebuilds arrays and objects by recursion, so the call depth
// follows the nesting of the value. Null is mapped by hand; the remaining alternatives are passed
// to the JSONValue constructor as they are.
LMCommon::JSONValue runtimeJSONValue(const MLXHelperCore::JSON& value) {
  using MLXHelperCore::JSON;
  return std::visit(
      [](const auto& v) -> LMCommon::JSONValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, JSON::Null>) {
          return LMCommon::JSONValue();
        } else if constexpr (std::is_same_v<T, JSON::Array>) {
          LMCommon::JSONValue::Array items;
          items.reserve(v.size());
          for (const auto& item : v) items.push_back(runtimeJSONValue(item));
          return items;
        } else if constexpr (std::is_same_v<T, JSON::Object>) {
          LMCommon::JSONValue::Object members;
          for (const auto& [key, member] : v) members.appendNew(key, runtimeJSONValue(member));
          return members;
        } else {
          return LMCommon::JSONValue(v);
        }
      },
      value.storage());
}

std::optional<std::string> templateRefusalMessage(const std::exception_ptr& error) {
  // Rethrowing a null exception pointer is undefined, so it is answered before the rethrow that
  // finds out the error's type.
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const jinja::TemplateException& refusal) {
    // raise_exception() without an argument leaves the reason empty.
    const std::string reason = refusal.message().empty() ? "no reason given" : refusal.message();
    return "The model's chat template refused this conversation: " + reason;
  } catch (...) {}
  return std::nullopt;
}

// Walks the list once and copies everything but multi-call assistant turns. For a turn with calls
// a and b followed by results b and a, the output is: turn with a, result a, turn with b, result
// b.
std::vector<RequestMessage> splitMultiToolCallTurns(const std::vector<RequestMessage>& messages) {
  using Role = RequestMessage::Role;
  std::vector<RequestMessage> out;
  std::size_t at = 0;
  while (at < messages.size()) {
    const RequestMessage& turn = messages[at];
    if (turn.role != Role::assistant || !turn.toolCalls || turn.toolCalls->size() < 2) {
      out.push_back(turn);
      ++at;
      continue;
    }
    // Only the tool messages directly behind the turn belong to it; the first message of another
    // role ends the collection and is handled by the outer loop.
    ++at;
    std::vector<RequestMessage> pending;
    while (at < messages.size() && messages[at].role == Role::tool) pending.push_back(messages[at++]);

    const auto& calls = *turn.toolCalls;
    auto namesACall = [&](const std::string& id) {
      for (const auto& call : calls)
        if (call.id == id) return true;
      return false;
    };
    for (std::size_t k = 0; k < calls.size(); ++k) {
      RequestMessage copy = turn;
      copy.toolCalls = std::vector{calls[k]};
      // Text and pictures stay on the first copy alone, otherwise the model would read them once
      // per call.
      if (k > 0) {
        copy.content.clear();
        copy.images.clear();
      }
      out.push_back(std::move(copy));

      auto chosen = pending.end();
      // First choice is the earliest unused result that carries exactly this call's id.
      if (calls[k].id)
        for (auto it = pending.begin(); it != pending.end() && chosen == pending.end(); ++it)
          if (it->toolCallID == calls[k].id) chosen = it;
      // Otherwise the earliest result that has no id, or an id unknown to this turn, is taken. A
      // result naming another call is left for that call: with calls a and b and results (no id)
      // and b, call a gets the first and b the second.
      if (chosen == pending.end())
        for (auto it = pending.begin(); it != pending.end() && chosen == pending.end(); ++it)
          if (!it->toolCallID || !namesACall(*it->toolCallID)) chosen = it;
      if (chosen != pending.end()) {
        out.push_back(std::move(*chosen));
        // Removing the result keeps it from being given to a later call as well.
        pending.erase(chosen);
      }
    }
    // Results that matched no call follow the last one in their old order, so none is lost.
    for (auto& result : pending) out.push_back(std::move(result));
  }
  return out;
}

}  // namespace MLXHelperEngine
