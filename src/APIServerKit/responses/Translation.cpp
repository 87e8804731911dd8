// A Responses body rewritten into the engine's chat request: the input items
// become chat messages appended to the conversation being continued, and the
// options carried over; the first rule the body breaks is the error.
#include <APIServerKit/responses/ResponsesRoutes.hpp>

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/core/WholeCount.hpp>

#include <algorithm>

namespace APIServerKit::ResponsesRoutes {

namespace {

using EngineKit::JSONValue;
using Object = JSONValue::Object;
using Array = JSONValue::Array;

[[noreturn]] void refuse(std::string message, std::optional<std::string> code = std::nullopt) {
  throw APIError::invalidRequest(std::move(message), std::move(code));
}

std::string at(std::size_t i) { return "input." + std::to_string(i); }

// A missing text becomes an empty string rather than an error. A value that isn't a string is
// copied unchanged and is passed over when translateMessage joins the parts.
JSONValue textPart(const JSONValue* text) {
  return JSONValue(Object{{"type", JSONValue("text")}, {"text", text ? *text : JSONValue("")}});
}

// Reduces each accepted part to one of two shapes, text or image_url, which translateMessage
// relies on when it looks at the type of each result. The role passed in is the translated one, so
// "developer" arrives as "system".
JSONValue translatePart(const JSONValue& element, std::size_t i, const std::string& role, std::optional<bool> vision) {
  const auto* part = element.objectValue();
  if (!part) refuse(at(i) + ".content: parts must be objects.");
  const auto* typeText = stringMember(*part, "type");
  const std::string type = typeText ? *typeText : "missing";
  if (type == "input_text" || type == "output_text" || type == "text") return textPart(memberOf(*part, "text"));
  if (type == "refusal") return textPart(memberOf(*part, "refusal"));
  if (type == "input_image") {
    if (role != "user") refuse(at(i) + ": images are only allowed in user messages.");
    const auto* url = stringMember(*part, "image_url");
    if (!url || !url->starts_with("data:"))
      refuse("Images must be sent inline as base64 `data:` URLs. Orvane doesn't download images from the internet.",
             "unsupported_image_url");
    // Only a definite false refuses the image; an unset value lets it through.
    if (vision == false)
      refuse("This model can't read images. Pick a model with vision, or send text only.", "model_lacks_vision");
    return JSONValue(
        Object{{"type", JSONValue("image_url")}, {"image_url", JSONValue(Object{{"url", JSONValue(*url)}})}});
  }
  refuse(at(i) + ": unsupported content part type \"" + type + "\".");
}

// Flattens a tool result to one string for the tool message. Missing or null output gives an empty
// string. Array elements without a string `text` are skipped, so texts "a" and "b" with an image
// between them give "a", a newline and "b".
std::string outputText(const JSONValue* output, std::size_t i) {
  if (!output || output->isNull()) return "";
  if (const auto* text = output->stringValue()) return *text;
  const auto* elements = output->arrayValue();
  if (!elements) refuse(at(i) + ": `output` must be a string or an array of text parts.");
  std::string joined;
  // A flag rather than a test for empty joined text, so that an empty first part still gets its
  // newline.
  bool first = true;
  for (const auto& element : *elements) {
    const auto* object = element.objectValue();
    const auto* text = object ? stringMember(*object, "text") : nullptr;
    if (!text) continue;
    if (!first) joined += "\n";
    joined += *text;
    first = false;
  }
  return joined;
}

// Gathers consecutive calls in one assistant message: a call that follows an assistant message,
// even the last one of the earlier conversation, is added to its tool_calls; otherwise a new
// assistant message is started. Two function_call items in a row thus give one message with two
// calls.
void appendFunctionCall(const Object& item, std::size_t i, Array& conversation) {
  const auto* callID = stringMember(item, "call_id");
  const auto* name = stringMember(item, "name");
  if (!callID || !name) refuse(at(i) + ": function_call items need `call_id` and `name`.");
  const auto* arguments = stringMember(item, "arguments");
  JSONValue call(Object{{"id", JSONValue(*callID)},
                        {"type", JSONValue("function")},
                        {"function", JSONValue(Object{{"name", JSONValue(*name)},
                                                      {"arguments", JSONValue(arguments ? *arguments : "{}")}})}});
  if (!conversation.empty()) {
    if (const auto* last = conversation.back().objectValue()) {
      const auto* role = stringMember(*last, "role");
      if (role && *role == "assistant") {
        // The message is copied, changed and put back whole, since `last` is a read-only pointer.
        // A tool_calls member that is missing or not an array counts as an empty list.
        Object message = *last;
        const auto* existing = memberOf(message, "tool_calls");
        Array calls = existing && existing->arrayValue() ? *existing->arrayValue() : Array{};
        calls.push_back(std::move(call));
        message.insert_or_assign("tool_calls", JSONValue(std::move(calls)));
        conversation.back() = JSONValue(std::move(message));
        return;
      }
    }
  }
  conversation.push_back(JSONValue(
      Object{{"role", JSONValue("assistant")}, {"content", JSONValue()}, {"tool_calls", JSONValue(Array{call})}}));
}

}  // namespace

// Returns a chat message whose content is a plain string when no image is present, and an array of
// parts otherwise. String content is passed on as it stands.
JSONValue translateMessage(const Object& item, std::size_t i, std::optional<bool> vision) {
  const auto* roleText = stringMember(item, "role");
  static constexpr std::string_view roles[] = {"user", "assistant", "system", "developer"};
  if (!roleText || std::ranges::find(roles, *roleText) == std::end(roles))
    refuse(at(i) + ": `role` must be \"user\", \"assistant\", \"system\" or \"developer\"" +
           (roleText ? ", not \"" + *roleText + "\"" : "") + ".");
  // The chat form built here has no developer role; such messages are sent as system ones.
  const std::string role = *roleText == "developer" ? "system" : *roleText;

  const auto* content = memberOf(item, "content");
  if (content && content->stringValue()) return JSONValue(Object{{"role", JSONValue(role)}, {"content", *content}});
  const auto* elements = content ? content->arrayValue() : nullptr;
  if (!elements) refuse(at(i) + ".content: must be a string or an array of parts.");

  Array parts;
  for (const auto& element : *elements) parts.push_back(translatePart(element, i, role, vision));
  // An empty array counts as text only and gives an empty string as content.
  const bool textOnly = std::ranges::all_of(
      parts, [](const JSONValue& part) { return *stringMember(*part.objectValue(), "type") == "text"; });
  if (!textOnly) return JSONValue(Object{{"role", JSONValue(role)}, {"content", JSONValue(std::move(parts))}});
  // User parts are kept apart as paragraphs, while those of other roles are run together: "Hel"
  // and "lo" from an assistant give "Hello", but from a user they give two paragraphs.
  const std::string separator = role == "user" ? "\n\n" : "";
  std::string joined;
  bool first = true;
  for (const auto& part : parts) {
    const auto* text = stringMember(*part.objectValue(), "text");
    if (!text) continue;
    if (!first) joined += separator;
    joined += *text;
    first = false;
  }
  return JSONValue(Object{{"role", JSONValue(role)}, {"content", JSONValue(joined)}});
}

void translateItem(const JSONValue& element, std::size_t i, std::optional<bool> vision, Array& conversation) {
  const auto* item = element.objectValue();
  if (!item) refuse(at(i) + ": items must be objects.");
  // An item without a string `type` counts as a message if it has a `role`; otherwise the word
  // "missing" ends up in the error text.
  std::string kind = "missing";
  if (const auto* type = stringMember(*item, "type"))
    kind = *type;
  else if (item->contains("role"))
    kind = "message";

  if (kind == "message") {
    conversation.push_back(translateMessage(*item, i, vision));
  } else if (kind == "function_call") {
    appendFunctionCall(*item, i, conversation);
  } else if (kind == "function_call_output") {
    const auto* callID = stringMember(*item, "call_id");
    if (!callID) refuse(at(i) + ": function_call_output items need `call_id`.");
    conversation.push_back(JSONValue(Object{{"role", JSONValue("tool")},
                                            {"tool_call_id", JSONValue(*callID)},
                                            {"content", JSONValue(outputText(memberOf(*item, "output"), i))}}));
  } else if (kind != "reasoning") {
    // Reasoning items don't reach this refusal: they are accepted and add nothing to the
    // conversation.
    refuse(at(i) + ": unsupported item type \"" + kind + "\".");
  }
}

// Nests the flat Responses tool under `function`, as the chat form expects. A tool of another
// type, or one without a name, gives nullopt, which translateRequest skips without an error.
std::optional<JSONValue> translateTool(const JSONValue& tool) {
  const auto* object = tool.objectValue();
  const auto* type = object ? stringMember(*object, "type") : nullptr;
  const auto* name = object ? stringMember(*object, "name") : nullptr;
  if (!type || *type != "function" || !name) return std::nullopt;
  const auto* parameters = memberOf(*object, "parameters");
  Object function{{"name", JSONValue(*name)},
                  {"parameters",
                   parameters ? *parameters
                              : JSONValue(Object{{"type", JSONValue("object")}, {"properties", JSONValue(Object{})}})}};
  for (const char* key : {"description", "strict"})
    if (const auto* value = nonNullMember(*object, key)) function.emplace(key, *value);
  return JSONValue(Object{{"type", JSONValue("function")}, {"function", JSONValue(std::move(function))}});
}

// Builds the engine request in `out` and returns it with the conversation. The conversation holds
// prior plus the new messages but not the instructions, so a caller that passes it back as prior
// doesn't carry old instructions into the next turn. Since prior is copied first, a refusal
// halfway leaves the caller's history unchanged.
Translation translateRequest(const RequestBody& request, const std::string& model, std::optional<bool> vision,
                             bool reasoning, const Array& prior) {
  Array conversation = prior;
  const auto* input = memberOf(request, "input");
  if (input && input->stringValue()) {
    conversation.push_back(JSONValue(Object{{"role", JSONValue("user")}, {"content", *input}}));
  } else if (input && input->arrayValue()) {
    const auto& items = *input->arrayValue();
    for (std::size_t i = 0; i < items.size(); ++i) translateItem(items[i], i, vision, conversation);
  } else {
    refuse("`input` must be a string or an array of items.");
  }
  // Tests the whole conversation, not the input alone: an empty array passes when prior has
  // messages, while an array with nothing but reasoning items is refused when prior is empty.
  if (conversation.empty()) refuse("`input` must not be empty.");

  Object out{{"model", JSONValue(model)}};
  Array messages;
  if (const auto* instructions = stringMember(request, "instructions"); instructions && !instructions->empty())
    messages.push_back(JSONValue(Object{{"role", JSONValue("system")}, {"content", JSONValue(*instructions)}}));
  messages.insert(messages.end(), conversation.begin(), conversation.end());
  out.emplace("messages", JSONValue(std::move(messages)));

  if (const auto* limit = nonNullMember(request, "max_output_tokens")) {
    // Whatever wholeCount can't turn into a count becomes 0, so it meets the same refusal as 0 and
    // negative numbers.
    const std::int64_t count = wholeCount(*limit).value_or(0);
    if (count < 1) refuse("`max_output_tokens` must be a positive integer.");
    out.emplace("max_tokens", JSONValue(count));
  }

  if (const auto* tools = memberOf(request, "tools"); tools && tools->arrayValue()) {
    Array usable;
    for (const auto& tool : *tools->arrayValue())
      if (auto translated = translateTool(tool)) usable.push_back(std::move(*translated));
    if (!usable.empty()) out.emplace("tools", JSONValue(std::move(usable)));
  }
  // The choice and the parallel flag are left out when no tool survived translation: a request
  // whose tools are all of other types is sent as plain chat, even with tool_choice "required".
  if (out.contains("tools")) {
    if (const auto* choice = memberOf(request, "tool_choice")) {
      if (const auto* text = choice->stringValue()) {
        if (*text == "auto" || *text == "none" || *text == "required") out.emplace("tool_choice", *choice);
      } else if (const auto* object = choice->objectValue()) {
        const auto* type = stringMember(*object, "type");
        if (type && *type == "function") {
          const auto* name = stringMember(*object, "name");
          if (!name) refuse("`tool_choice.name` is required for type \"function\".");
          out.emplace("tool_choice", JSONValue(Object{{"type", JSONValue("function")},
                                                      {"function", JSONValue(Object{{"name", JSONValue(*name)}})}}));
        }
      }
    }
    if (const auto* parallel = memberOf(request, "parallel_tool_calls"); parallel && parallel->boolValue())
      out.emplace("parallel_tool_calls", *parallel);
  }

  for (const char* key : {"temperature", "top_p"})
    if (const auto* value = nonNullMember(request, key)) out.emplace(key, *value);

  if (const auto* text = memberOf(request, "text"); text && text->objectValue()) {
    const auto* format = memberOf(*text->objectValue(), "format");
    const auto* formatObject = format ? format->objectValue() : nullptr;
    const auto* type = formatObject ? stringMember(*formatObject, "type") : nullptr;
    // Any other type, "text" included, adds no response_format.
    if (type && *type == "json_object") {
      out.emplace("response_format", JSONValue(Object{{"type", JSONValue("json_object")}}));
    } else if (type && *type == "json_schema") {
      const auto* schema = memberOf(*formatObject, "schema");
      if (!schema) refuse("`text.format.schema` is required for type \"json_schema\".");
      const auto* name = memberOf(*formatObject, "name");
      // The fields that sit flat in the format move under `json_schema`; a schema without a name
      // is called "response".
      Object inner{{"name", name ? *name : JSONValue("response")}, {"schema", *schema}};
      if (const auto* strict = memberOf(*formatObject, "strict")) inner.emplace("strict", *strict);
      out.emplace("response_format",
                  JSONValue(Object{{"type", JSONValue("json_schema")}, {"json_schema", JSONValue(std::move(inner))}}));
    }
  }

  if (reasoning)
    if (const auto* settings = memberOf(request, "reasoning"); settings && settings->objectValue())
      if (const auto* effort = stringMember(*settings->objectValue(), "effort")) {
        // The effort becomes a switch, and only the three levels below are also passed on by name:
        // "minimal" gives false alone, "high" gives true and reasoning_effort "high", and an
        // unlisted value such as "max" gives true alone.
        const bool thinking = *effort != "none" && *effort != "minimal";
        out.emplace("chat_template_kwargs", JSONValue(Object{{"enable_thinking", JSONValue(thinking)}}));
        if (*effort == "low" || *effort == "medium" || *effort == "high") out.emplace("reasoning_effort", *effort);
      }

  // The engine is asked for a stream whatever the request's own `stream` says, with the token
  // usage included.
  out.emplace("stream", JSONValue(true));
  out.emplace("stream_options", JSONValue(Object{{"include_usage", JSONValue(true)}}));
  return {std::move(out), std::move(conversation)};
}

// Gives back the request's own values, not the translated ones: a tool that translateTool skipped
// still shows up here. A member that is absent or null takes the default, so a null `store` is
// echoed as true.
Object echoFields(const RequestBody& request) {
  const std::pair<const char*, JSONValue> defaults[] = {
      {"instructions", JSONValue()},
      {"max_output_tokens", JSONValue()},
      {"metadata", JSONValue(Object{})},
      {"parallel_tool_calls", JSONValue(true)},
      {"previous_response_id", JSONValue()},
      {"reasoning", JSONValue(Object{{"effort", JSONValue()}, {"summary", JSONValue()}})},
      {"store", JSONValue(true)},
      {"temperature", JSONValue()},
      {"text", JSONValue(Object{{"format", JSONValue(Object{{"type", JSONValue("text")}})}})},
      {"tool_choice", JSONValue("auto")},
      {"tools", JSONValue(Array{})},
      {"top_p", JSONValue()},
  };
  Object echo;
  for (const auto& [key, fallback] : defaults) {
    const auto* given = nonNullMember(request, key);
    echo.emplace(key, given ? *given : fallback);
  }
  // Fixed: a `truncation` in the request isn't consulted.
  echo.emplace("truncation", JSONValue("disabled"));
  return echo;
}

}  // namespace APIServerKit::ResponsesRoutes
