/*
 * Builds chat messages for each role and turns them into the plain values a chat template reads.
 * The factories fill the fields, mediaContentParts renders text, images and videos as a list of
 * parts, and appendToolFields adds the tool data through toolCallDictionary. Role names convert
 * both ways through one switch, so the two directions cannot disagree.
 */
#include <LMCommon/input/Chat.hpp>
#include <LMCommon/runtime/RuntimeLog.hpp>

namespace LMCommon::Chat {

namespace {
PlainValue textPart(const std::string& text) { return PlainValue{{"type", "text"}, {"text", text}}; }
}  // namespace

Message Message::system(std::string content, std::vector<UserInputImage> images, std::vector<UserInputVideo> videos) {
  return {Role::system, std::move(content), std::move(images), std::move(videos), {}, std::nullopt};
}

Message Message::user(std::string content, std::vector<UserInputImage> images, std::vector<UserInputVideo> videos,
                      std::vector<UserInputAudio> audios) {
  return {Role::user, std::move(content), std::move(images), std::move(videos), std::move(audios), std::nullopt};
}

Message Message::assistant(std::string content, std::vector<UserInputImage> images, std::vector<UserInputVideo> videos,
                           std::optional<std::vector<ToolCall>> toolCalls) {
  std::optional<Tool> tool;
  // An empty list still creates a Tool, so appendToolFields later writes an empty "tool_calls"
  // array; without a list the key is absent.
  if (toolCalls) tool = Tool::calls(std::move(*toolCalls));
  return {Role::assistant, std::move(content), std::move(images), std::move(videos), {}, std::move(tool)};
}

Message Message::toolResult(std::string content, std::optional<std::string> id, std::optional<std::string> name) {
  std::optional<Tool> tool;
  // One of the two is enough. With neither, the tool stays unset and appendToolFields leaves the
  // message unchanged.
  if (id || name) tool = Tool::result(std::move(id), std::move(name));
  return {Role::tool, std::move(content), {}, {}, {}, std::move(tool)};
}

PlainValue Message::mediaContentParts(MessageContentLayout layout) const {
  // The image block is the same in each layout, so it is built once and the switch only places it.
  // Two images, the first labelled and the second not, give text, image, image.
  PlainValue imageParts = PlainValue::array();
  for (const auto& image : images) {
    if (image.label) {
      // Only the name is dropped here; the image part below is still added, so the image parts
      // always match the number of images.
      if (auto marker = image.labelMarkerCharacter()) {
        runtimeLog(LogLevel::warning, "MessageContent",
                   std::string("Leaving an image name out of the prompt: it holds `") + *marker +
                       "`, which vision models build their image placeholders from");
      } else {
        imageParts.push_back(textPart(UserInputImage::promptText(*image.label)));
      }
    }
    imageParts.push_back(PlainValue{{"type", "image"}});
  }

  PlainValue parts = PlainValue::array();
  auto appendAll = [&parts](const PlainValue& more) {
    for (const auto& part : more) parts.push_back(part);
  };
  switch (layout) {
    case MessageContentLayout::imagesThenVideosThenText:
      appendAll(imageParts);
      // Only this layout emits video parts; the other two produce none even when the message has
      // videos.
      for (std::size_t i = 0; i < videos.size(); ++i) parts.push_back(PlainValue{{"type", "video"}});
      parts.push_back(textPart(content));
      break;
    case MessageContentLayout::imagesThenText:
      appendAll(imageParts);
      parts.push_back(textPart(content));
      break;
    case MessageContentLayout::textThenImages:
      parts.push_back(textPart(content));
      appendAll(imageParts);
      break;
  }
  return parts;
}

void Message::appendToolFields(PlainValue& message) const {
  if (!tool) return;
  // A Tool holds either a result or calls, so once this branch has returned, toolCalls() is not
  // null and can be dereferenced below.
  if (const auto* result = tool->toolResult()) {
    if (result->id) message["tool_call_id"] = *result->id;
    if (result->name) message["name"] = *result->name;
    return;
  }
  PlainValue calls = PlainValue::array();
  for (const auto& call : *tool->toolCalls()) calls.push_back(toolCallDictionary(call));
  message["tool_calls"] = std::move(calls);
}

PlainValue toolCallDictionary(const ToolCall& call) {
  // Starts as an object so that a call without arguments yields an empty object instead of null.
  PlainValue arguments = PlainValue::object();
  for (const auto& [key, value] : call.function.arguments) arguments[key] = value.plainValue();
  PlainValue dictionary{{"type", "function"},
                        {"function", PlainValue{{"name", call.function.name}, {"arguments", std::move(arguments)}}}};
  if (call.id) dictionary["id"] = *call.id;
  return dictionary;
}

std::string_view rawValue(Message::Role role) {
  switch (role) {
    case Message::Role::user: return "user";
    case Message::Role::assistant: return "assistant";
    case Message::Role::system: return "system";
    case Message::Role::tool: return "tool";
  }
  return "";
}

std::optional<Message::Role> roleFromRawValue(std::string_view raw) {
  // A new role must be added to this list as well as to the switch, or its name will not parse.
  // The match is exact and case-sensitive.
  for (auto role : {Message::Role::user, Message::Role::assistant, Message::Role::system, Message::Role::tool})
    if (rawValue(role) == raw) return role;
  return std::nullopt;
}

}  // namespace LMCommon::Chat
