// The Messages body rewritten into the engine's chat request, checking the
// body on the way; the first rule it breaks is the error.
#include <APIServerKit/anthropic/AnthropicRoutes.hpp>

#include <APIServerKit/core/APIError.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>

#include <cmath>

namespace APIServerKit::AnthropicRoutes {

namespace {

using EngineKit::JSONValue;
using Object = JSONValue::Object;
using Array = JSONValue::Array;

// Being [[noreturn]], it lets callers use a pointer right after the check that refuses null, and
// lets functions such as systemText end without a return.
[[noreturn]] void refuse(std::string message) { throw APIError::invalidRequest(std::move(message)); }

// The position counts from 0 in the client's own array: the third message is "messages.2".
std::string at(std::size_t i) { return "messages." + std::to_string(i); }

std::int64_t maxTokens(const Object& body) {
  const auto* value = memberOf(body, "max_tokens");
  std::optional<std::int64_t> count;
  if (value) {
    if (const auto* i = value->intValue()) count = *i;
    if (const auto* d = value->doubleValue())
      if (std::isfinite(*d) && std::trunc(*d) == *d && *d < 9223372036854775808.0 && *d > 0)
        count = static_cast<std::int64_t>(*d);
  }
  // One message serves a missing, fractional, zero, negative or non-numeric value.
  if (!count || *count <= 0) refuse("max_tokens: a positive integer is required.");
  return *count;
}

// Gives no value for a missing or null prompt and joins text blocks with a blank line, so "A" and
// "B" give "A\n\nB". An empty array gives an empty text, which translateRequest drops just like a
// missing prompt.
std::optional<std::string> systemText(const JSONValue* system) {
  if (!system || system->isNull()) return std::nullopt;
  if (const auto* s = system->stringValue()) return *s;
  if (const auto* blocks = system->arrayValue()) {
    std::string text;
    // A flag rather than a test for empty text, so that an empty first block still gets its
    // separator.
    bool first = true;
    for (const auto& block : *blocks) {
      const auto* object = block.objectValue();
      const auto* type = object ? stringMember(*object, "type") : nullptr;
      const auto* piece = object ? stringMember(*object, "text") : nullptr;
      if (!type || *type != "text" || !piece) refuse("system: only text blocks are supported.");
      if (!first) text += "\n\n";
      text += *piece;
      first = false;
    }
    return text;
  }
  refuse("system: must be a string or an array of text blocks.");
}

// Turns an inline image into an `image_url` part with a data URL: media type "image/png" and data
// "AAAA" give "data:image/png;base64,AAAA". The base64 text is passed on without being decoded.
// The source is checked before the vision rule, so a malformed image is reported as such for any
// model.
JSONValue imagePart(const Object& block, std::size_t i, std::optional<bool> supportsVision) {
  const auto* source = memberOf(block, "source");
  const auto* object = source ? source->objectValue() : nullptr;
  const auto* type = object ? stringMember(*object, "type") : nullptr;
  const auto* mediaType = object ? stringMember(*object, "media_type") : nullptr;
  const auto* data = object ? stringMember(*object, "data") : nullptr;
  if (!type || *type != "base64" || !mediaType || !data)
    refuse(at(i) +
           ": images must be sent inline as base64 (source.type \"base64\"). Orvane doesn't download images from the "
           "internet.");
  // Comparing an empty optional with false yields false, so a model whose vision support is
  // unknown gets the image.
  if (supportsVision == false) refuse("This model can't read images. Pick a model with vision, or send text only.");
  return JSONValue(
      Object{{"type", JSONValue("image_url")},
             {"image_url", JSONValue(Object{{"url", JSONValue("data:" + *mediaType + ";base64," + *data)}})}});
}

// Blocks of other or missing types give an empty text instead of an error; only images are
// refused.
std::string toolResultBlockText(const JSONValue& element, std::size_t i) {
  const auto* object = element.objectValue();
  const auto* type = object ? stringMember(*object, "type") : nullptr;
  if (type && *type == "text") {
    const auto* text = stringMember(*object, "text");
    return text ? *text : "";
  }
  if (type && *type == "image") refuse(at(i) + ": images inside tool_result aren't supported.");
  return "";
}

// Joins the blocks with single line breaks. A block that gives no text keeps its place: "a", an
// unknown block and "b" give "a\n\nb".
std::string toolResultText(const JSONValue* content, std::size_t i) {
  if (!content || content->isNull()) return "";
  if (const auto* s = content->stringValue()) return *s;
  if (const auto* elements = content->arrayValue()) {
    std::string text;
    for (std::size_t k = 0; k < elements->size(); ++k) {
      if (k > 0) text += "\n";
      text += toolResultBlockText((*elements)[k], i);
    }
    return text;
  }
  refuse(at(i) + ": tool_result content must be a string or blocks.");
}

// Appends what one client message becomes to `out`, which can be nothing, one message or several.
// A user message with two tool results and a text gives two "tool" messages followed by one "user"
// message. Any role but the two named, "system" included, is refused.
void translateMessage(const JSONValue& message, std::size_t i, std::optional<bool> supportsVision, Array& out) {
  const auto* object = message.objectValue();
  const auto* role = object ? memberOf(*object, "role") : nullptr;
  const auto* roleText = role ? role->stringValue() : nullptr;
  if (!object || object->empty() || !roleText || (*roleText != "user" && *roleText != "assistant"))
    refuse(at(i) + ": `role` must be \"user\" or \"assistant\"" + (roleText ? ", not \"" + *roleText + "\"" : "") +
           ".");
  const bool user = *roleText == "user";

  const auto* content = memberOf(*object, "content");
  // Plain string content needs no sorting into parts and is passed on as it is, even when empty.
  if (content && content->stringValue()) {
    out.push_back(JSONValue(Object{{"role", JSONValue(*roleText)}, {"content", *content}}));
    return;
  }
  const auto* blocks = content ? content->arrayValue() : nullptr;
  if (!blocks) refuse(at(i) + ".content: must be a string or an array of blocks.");
  // All blocks are checked before the first is translated, because the loop below dereferences
  // each object without a test.
  for (const auto& block : *blocks)
    if (!block.objectValue()) refuse(at(i) + ".content: blocks must be objects.");

  // Blocks are sorted by kind. The order within a kind is kept; the order between kinds, such as a
  // text between two tool calls, is not.
  Array parts, toolCalls, toolMessages;
  for (const auto& element : *blocks) {
    const auto& block = *element.objectValue();
    const auto* type = stringMember(block, "type");
    if (type && *type == "text") {
      // A text block without `text` becomes an empty text part instead of an error.
      const auto* text = memberOf(block, "text");
      parts.push_back(JSONValue(Object{{"type", JSONValue("text")}, {"text", text ? *text : JSONValue("")}}));
    } else if (type && *type == "image") {
      if (!user) refuse(at(i) + ": images are only allowed in user messages.");
      parts.push_back(imagePart(block, i, supportsVision));
    } else if (type && *type == "tool_use") {
      const auto* id = stringMember(block, "id");
      const auto* name = stringMember(block, "name");
      if (user || !id || !name) refuse(at(i) + ": tool_use blocks need `id` and `name`, in an assistant message.");
      // A missing `input`, or one that isn't an object, becomes an empty object, so a call always
      // has arguments. They are then encoded, because the chat format carries `arguments` as a
      // string of JSON and not as a nested object.
      const auto* input = memberOf(block, "input");
      const JSONValue arguments = input && input->objectValue() ? *input : JSONValue(Object{});
      toolCalls.push_back(JSONValue(Object{
          {"id", JSONValue(*id)},
          {"type", JSONValue("function")},
          {"function", JSONValue(Object{{"name", JSONValue(*name)},
                                        {"arguments", JSONValue(OrvaneCore::JSONEncoder().encode(arguments))}})}}));
    } else if (type && *type == "tool_result") {
      const auto* callID = stringMember(block, "tool_use_id");
      if (!user || !callID) refuse(at(i) + ": tool_result blocks need `tool_use_id`, in a user message.");
      std::string text = toolResultText(memberOf(block, "content"), i);
      // The tool message built here has no error flag, so a failure is told in its text: "not
      // found" becomes "Error: not found".
      const auto* isError = memberOf(block, "is_error");
      if (isError && isError->boolValue() && *isError->boolValue()) text = "Error: " + text;
      toolMessages.push_back(JSONValue(
          Object{{"role", JSONValue("tool")}, {"tool_call_id", JSONValue(*callID)}, {"content", JSONValue(text)}}));
    } else if (type && (*type == "thinking" || *type == "redacted_thinking")) {
      // Reasoning blocks from earlier turns are dropped without an error. An assistant message
      // made only of them adds nothing to the output.
      continue;
    } else {
      refuse(at(i) + ": unsupported content block type \"" + (type ? *type : std::string("missing")) + "\".");
    }
  }

  // Gives null for a part that isn't text. The pointer leads into the part itself, so it is valid
  // only while the part stays unchanged; the parts are objects by construction, which the
  // dereference relies on.
  auto textOf = [](const JSONValue& part) -> const std::string* {
    const auto& object = *part.objectValue();
    const auto* type = stringMember(object, "type");
    return type && *type == "text" ? stringMember(object, "text") : nullptr;
  };
  if (user) {
    // Tool results go out before the user's own text, because the chat format expects them right
    // after the assistant message that made the calls.
    for (auto& message : toolMessages) out.push_back(std::move(message));
    // A message that held only tool results ends here, without an empty user message behind them.
    if (parts.empty()) return;
    // Text parts alone are merged into one string, with a blank line between them. As soon as one
    // image is present, the array of parts is kept, so texts and images stay in the client's
    // order.
    const bool textOnly = std::ranges::all_of(
        parts, [](const JSONValue& part) { return *stringMember(*part.objectValue(), "type") == "text"; });
    JSONValue partsContent;
    if (textOnly) {
      std::string joined;
      bool first = true;
      for (const auto& part : parts) {
        const auto* text = textOf(part);
        if (!text) continue;
        if (!first) joined += "\n\n";
        joined += *text;
        first = false;
      }
      partsContent = JSONValue(joined);
    } else {
      partsContent = JSONValue(std::move(parts));
    }
    out.push_back(JSONValue(Object{{"role", JSONValue("user")}, {"content", std::move(partsContent)}}));
    return;
  }
  if (parts.empty() && toolCalls.empty()) return;
  std::string text;
  // Unlike a user's texts, the assistant's pieces are joined without a separator: "Hel" and "lo"
  // give "Hello".
  for (const auto& part : parts)
    if (const auto* piece = textOf(part)) text += *piece;
  // With calls but no text, the content is a default JSONValue instead of an empty string. This
  // tests `toolCalls`, so it has to come before the next statement moves that array away.
  Object assistant{{"role", JSONValue("assistant")},
                   {"content", text.empty() && !toolCalls.empty() ? JSONValue() : JSONValue(text)}};
  if (!toolCalls.empty()) assistant.emplace("tool_calls", JSONValue(std::move(toolCalls)));
  out.push_back(JSONValue(std::move(assistant)));
}

}  // namespace

// Builds the engine request from selected members; members of the body that aren't handled here
// are not passed on. The order of the steps decides which error a body with several mistakes gets:
// `max_tokens` first, then `messages`, the system prompt and each message in turn.
Object translateRequest(const RequestBody& body, const std::string& model, const TranslationOptions& options) {
  Object out{{"model", JSONValue(model)}};
  if (options.requireMaxTokens) out.emplace("max_tokens", JSONValue(maxTokens(body)));

  const auto* messages = memberOf(body, "messages");
  const auto* list = messages ? messages->arrayValue() : nullptr;
  if (!list) refuse("messages: an array is required.");

  Array translated;
  // The system prompt becomes the first message. It doesn't shift the positions in error texts,
  // since the loop below numbers the client's array.
  if (auto system = systemText(memberOf(body, "system")); system && !system->empty())
    translated.push_back(JSONValue(Object{{"role", JSONValue("system")}, {"content", JSONValue(*system)}}));
  for (std::size_t i = 0; i < list->size(); ++i) translateMessage((*list)[i], i, options.supportsVision, translated);
  out.emplace("messages", JSONValue(std::move(translated)));

  if (const auto* tools = memberOf(body, "tools"); tools && tools->arrayValue()) {
    Array usable;
    for (const auto& tool : *tools->arrayValue()) {
      const auto* object = tool.objectValue();
      const auto* name = object ? stringMember(*object, "name") : nullptr;
      const auto* schema = object ? memberOf(*object, "input_schema") : nullptr;
      // A tool without a name or a schema is skipped, not refused, so the remaining tools still
      // work.
      if (!name || !schema) continue;
      Object function{{"name", JSONValue(*name)}, {"parameters", *schema}};
      if (const auto* description = memberOf(*object, "description")) function.emplace("description", *description);
      usable.push_back(
          JSONValue(Object{{"type", JSONValue("function")}, {"function", JSONValue(std::move(function))}}));
    }
    // An empty list is left out altogether, which the `tool_choice` rule below depends on.
    if (!usable.empty()) out.emplace("tools", JSONValue(std::move(usable)));
  }

  if (const auto* choice = memberOf(body, "tool_choice"); choice && choice->objectValue()) {
    const auto& object = *choice->objectValue();
    if (const auto* type = stringMember(object, "type")) {
      // "any" is called "required" in the chat format; "auto" and "none" keep their names. An
      // unknown type sets nothing and isn't an error.
      if (*type == "auto") out["tool_choice"] = JSONValue("auto");
      if (*type == "any") out["tool_choice"] = JSONValue("required");
      if (*type == "none") out["tool_choice"] = JSONValue("none");
      if (*type == "tool") {
        const auto* name = stringMember(object, "name");
        if (!name) refuse("tool_choice: `name` is required for type \"tool\".");
        out["tool_choice"] = JSONValue(
            Object{{"type", JSONValue("function")}, {"function", JSONValue(Object{{"name", JSONValue(*name)}})}});
      }
    }
    // The flag changes its sense: true becomes `parallel_tool_calls` false. A false or missing
    // flag writes nothing, which leaves the choice to the engine.
    const auto* parallel = memberOf(object, "disable_parallel_tool_use");
    if (parallel && parallel->boolValue() && *parallel->boolValue()) out["parallel_tool_calls"] = JSONValue(false);
    // Has to run after the tools are translated: a choice makes no sense once every tool was
    // skipped or none was sent.
    if (!out.contains("tools")) out.erase("tool_choice");
  }

  if (const auto* stop = memberOf(body, "stop_sequences"); stop && stop->arrayValue() && !stop->arrayValue()->empty())
    out["stop"] = *stop;
  // Copied without a range check; null counts as missing.
  for (const char* key : {"temperature", "top_p", "top_k"})
    if (const auto* value = memberOf(body, key); value && !value->isNull()) out[key] = *value;

  // Any type but "disabled" turns thinking on. Without a `thinking` object the member is left out,
  // and the template's own default applies.
  if (options.allowThinking)
    if (const auto* thinking = memberOf(body, "thinking"); thinking && thinking->objectValue())
      if (const auto* type = stringMember(*thinking->objectValue(), "type"))
        out["chat_template_kwargs"] = JSONValue(Object{{"enable_thinking", JSONValue(*type != "disabled")}});

  // Set whatever the client's own `stream` says, with the usage asked for as part of the stream.
  // countPrompt removes both members again.
  out["stream"] = JSONValue(true);
  out["stream_options"] = JSONValue(Object{{"include_usage", JSONValue(true)}});
  return out;
}

}  // namespace APIServerKit::AnthropicRoutes
