// The bodies of api/chat and api/generate rewritten into the engine's chat
// request: sampling options under their engine names, the output format,
// thinking for a model that reasons, and the messages with images as data
// URLs and tool calls paired with the tool results that answer them. The
// first rule a body breaks is the error.
#include <APIServerKit/ollama/OllamaRoutes.hpp>

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/models/RequestBody.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <textcoding/UTF8.hpp>

#include <array>
#include <cmath>
#include <deque>

namespace APIServerKit::OllamaRoutes {

namespace {

using EngineKit::JSONValue;
using Object = JSONValue::Object;
using Array = JSONValue::Array;

// Because this never returns, callers can test a pointer, refuse, and use the pointer on the next
// line without an else. It must go on throwing on every path.
[[noreturn]] void refuse(std::string message) { throw APIError::invalidRequest(std::move(message)); }

constexpr std::string_view roleList = R"("system", "user", "assistant" or "tool")";

// The option keys passed to the engine under the same name, in this order.
constexpr std::array<const char*, 9> passedOptions = {
    "temperature",      "top_p", "top_k", "min_p", "seed", "stop", "repeat_penalty", "presence_penalty",
    "frequency_penalty"};

// `num_predict` as a whole number; anything else counts as 0.
std::int64_t predictionLimit(const JSONValue* value) {
  if (!value) return 0;
  if (const auto* i = value->intValue()) return *i;
  // A whole double is accepted, so 128.0 gives 128 and 128.5 gives 0. The range test must come
  // before the cast, and its upper end is exclusive because 2^63 does not fit.
  if (const auto* d = value->doubleValue())
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0)
      return static_cast<std::int64_t>(*d);
  return 0;
}

// The media type of a base64 image, told from its first characters.
std::string_view imageMediaType(const std::string& base64) {
  if (base64.starts_with("/9j/")) return "image/jpeg";
  if (base64.starts_with("R0lGOD")) return "image/gif";
  if (base64.starts_with("UklGR")) return "image/webp";
  // Only the leading characters are compared and nothing is decoded; an unrecognized image is
  // labelled PNG, not refused.
  return "image/png";
}

// The calls of the assistant messages seen so far that no tool message has
// answered yet, and the count from which missing ids are made.
struct ToolCallLedger {
  struct Pending {
    std::string id;
    std::string name;
  };
  // Oldest call first, which is the order in which tool messages without an ID or a name are
  // paired.
  std::deque<Pending> pending;
  std::int64_t counter = 0;

  // Calls and unmatched tool messages draw on the same counter, so a made ID is not made twice in
  // one translation.
  std::string madeID() { return "call_" + std::to_string(counter++); }

  // The id a tool message answers.
  std::string answer(const Object& message) {
    // A given ID is returned as it stands, even if no call has it. Its call leaves the list so
    // that a later message without an ID is not paired with it again.
    if (const auto* id = stringMember(message, "tool_call_id")) {
      std::erase_if(pending, [&](const Pending& p) { return p.id == *id; });
      return *id;
    }
    const std::string* name = stringMember(message, "tool_name");
    if (!name) name = stringMember(message, "name");
    // With no open call left the message is still passed on, under a new ID.
    if (pending.empty()) return madeID();
    // The oldest call is the default, and a name only moves the choice to the first call with that
    // name. With "weather" then "time" open, a result named "time" takes the second call and an
    // unnamed one after it takes "weather". An unknown name falls back to the oldest.
    auto taken = pending.begin();
    if (name)
      for (auto it = pending.begin(); it != pending.end(); ++it)
        if (it->name == *name) {
          taken = it;
          break;
        }
    // The ID has to be moved out before the erase, which destroys the entry.
    std::string id = std::move(taken->id);
    pending.erase(taken);
    return id;
  }
};

// A call's arguments as the JSON text the engine expects.
std::string argumentsText(const JSONValue* arguments) {
  if (!arguments) return "{}";
  // Text is passed on without checking that it is JSON. An object is encoded, and anything else
  // becomes "{}". toolCallsJSON does the reverse for replies.
  if (const auto* text = arguments->stringValue()) return *text;
  if (arguments->objectValue()) return textcoding::toValidUTF8(OrvaneCore::JSONEncoder().encode(*arguments));
  return "{}";
}

JSONValue userOrSystem(const Object& message, const std::string& role, const std::string& content,
                       const std::optional<bool>& vision, std::size_t i) {
  const auto* images = memberOf(message, "images");
  const Array* list = images ? images->arrayValue() : nullptr;
  // A missing, non-array or empty `images` counts as no images, and the content stays a plain
  // string.
  if (!list || list->empty()) return JSONValue(Object{{"role", JSONValue(role)}, {"content", JSONValue(content)}});
  const std::string at = "messages." + std::to_string(i);
  if (role != "user") refuse(at + ": images are only allowed in user messages.");
  // An empty optional does not equal false, so a model whose vision support is unknown is let
  // through. Writing `!vision` would refuse exactly those models and admit the ones known not to
  // read images.
  if (vision == false) refuse("This model can't read images. Pick a model with vision, or send text only.");
  Array parts;
  // The text part goes before the images, and is left out when there is no text.
  if (!content.empty()) parts.emplace_back(Object{{"type", JSONValue("text")}, {"text", JSONValue(content)}});
  for (const auto& image : *list) {
    const auto* base64 = image.stringValue();
    if (!base64 || base64->empty()) refuse(at + ": images must be base64 strings.");
    std::string url = "data:";
    url += imageMediaType(*base64);
    url += ";base64,";
    url += *base64;
    parts.emplace_back(
        Object{{"type", JSONValue("image_url")}, {"image_url", JSONValue(Object{{"url", JSONValue(std::move(url))}})}});
  }
  return JSONValue(Object{{"role", JSONValue("user")}, {"content", JSONValue(std::move(parts))}});
}

JSONValue assistant(const Object& message, const std::string& content, ToolCallLedger& ledger, std::size_t i) {
  Array calls;
  const auto* given = memberOf(message, "tool_calls");
  if (const Array* list = given ? given->arrayValue() : nullptr) {
    for (const auto& element : *list) {
      const Object* call = element.objectValue();
      // Each step yields null when the one before it failed, so a call that is not an object, a
      // missing function and a missing name all end in the same error below.
      const JSONValue* function = call && !call->empty() ? memberOf(*call, "function") : nullptr;
      const Object* functionObject = function ? function->objectValue() : nullptr;
      const std::string* name =
          functionObject && !functionObject->empty() ? stringMember(*functionObject, "name") : nullptr;
      if (!name) refuse("messages." + std::to_string(i) + ": tool calls need `function.name`.");
      // A number is used up even when the call brings its own ID: if the first call has an ID and
      // the second has none, the second becomes "call_1".
      std::string id = ledger.madeID();
      if (const auto* givenID = stringMember(*call, "id")) id = *givenID;
      // Recorded here so that later tool messages can find the call. The ID is copied now because
      // the next statement moves it away.
      ledger.pending.push_back({id, *name});
      calls.emplace_back(
          Object{{"id", JSONValue(std::move(id))},
                 {"type", JSONValue("function")},
                 {"function",
                  JSONValue(Object{{"name", JSONValue(*name)},
                                   {"arguments", JSONValue(argumentsText(memberOf(*functionObject, "arguments")))}})}});
    }
  }
  // Content is null only when there are tool calls and no text; an empty message without calls
  // keeps its empty string.
  Object out{{"role", JSONValue("assistant")},
             {"content", calls.empty() || !content.empty() ? JSONValue(content) : JSONValue::null()}};
  if (!calls.empty()) out.emplace("tool_calls", JSONValue(std::move(calls)));
  return JSONValue(std::move(out));
}

}  // namespace

JSONValue::Array translateMessages(const JSONValue::Array& messages, const std::optional<bool>& vision) {
  // One ledger serves the whole list, and the messages must be taken in order, since a tool
  // message can only answer calls from assistant messages before it.
  ToolCallLedger ledger;
  Array out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Errors name the message by its zero-based position, so the third one is "messages.2".
    const std::string at = "messages." + std::to_string(i);
    const Object* message = messages[i].objectValue();
    if (!message) refuse(at + ": each message must be an object.");
    const JSONValue* roleValue = memberOf(*message, "role");
    if (!roleValue || roleValue->isNull()) refuse(at + ": `role` is required: " + std::string(roleList) + ".");
    const std::string* role = roleValue->stringValue();
    if (!role) refuse(at + ": `role` must be a string: " + std::string(roleList) + ".");
    if (*role != "system" && *role != "user" && *role != "assistant" && *role != "tool")
      refuse(at + ": `role` must be " + std::string(roleList) + ", not \"" + *role + "\".");
    std::string content;
    // Missing and null content both become an empty string, as in an assistant message that holds
    // only tool calls; any other non-string value is refused.
    if (const JSONValue* value = memberOf(*message, "content"); value && !value->isNull()) {
      if (!value->stringValue()) refuse(at + ": `content` must be a string.");
      content = *value->stringValue();
    }

    if (*role == "system" || *role == "user")
      out.push_back(userOrSystem(*message, *role, content, vision, i));
    else if (*role == "assistant")
      out.push_back(assistant(*message, content, ledger, i));
    else
      out.emplace_back(Object{{"role", JSONValue("tool")},
                              {"tool_call_id", JSONValue(ledger.answer(*message))},
                              {"content", JSONValue(std::move(content))}});
  }
  return out;
}

JSONValue::Object engineOptions(const Object& request, const std::string& model, bool reasoning) {
  Object out{{"model", JSONValue(model)}};
  // A shared empty object to refer to when `options` is missing or not an object, so the lookups
  // below need no special case and nothing is copied.
  static const Object none;
  const auto* given = memberOf(request, "options");
  const Object& options = given && given->objectValue() ? *given->objectValue() : none;
  for (const char* key : passedOptions)
    if (const auto* value = memberOf(options, key); value && !value->isNull()) out.emplace(key, *value);
  // Only a positive limit is sent: 256 becomes `max_tokens` 256, while 0, -1 or an unusable value
  // leaves the key out.
  if (const std::int64_t limit = predictionLimit(memberOf(options, "num_predict")); limit > 0)
    out.emplace("max_tokens", JSONValue(limit));

  // "json" asks for any JSON object and an object is used as the schema. An empty string means no
  // format; other strings, numbers and arrays are refused.
  if (const auto* format = memberOf(request, "format"); format && !format->isNull()) {
    const auto* text = format->stringValue();
    if (text && *text == "json")
      out.emplace("response_format", JSONValue::object({{"type", "json_object"}}));
    else if (format->objectValue())
      out.emplace("response_format",
                  JSONValue::object({{"type", "json_schema"},
                                     {"json_schema", JSONValue::object({{"name", "response"}, {"schema", *format}})}}));
    else if (!text || !text->empty())
      refuse("`format` must be \"json\" or a JSON schema object.");
  }

  // For a model that does not reason, `think` is ignored without an error.
  if (reasoning) {
    if (const auto* think = memberOf(request, "think")) {
      if (const bool* on = think->boolValue()) {
        // A boolean is passed on as the switch. A level such as "high" turns thinking on and also
        // sets the effort, while any other string has no effect.
        out.emplace("chat_template_kwargs", JSONValue::object({{"enable_thinking", *on}}));
      } else if (const auto* level = think->stringValue();
                 level && (*level == "low" || *level == "medium" || *level == "high")) {
        out.emplace("chat_template_kwargs", JSONValue::object({{"enable_thinking", true}}));
        out.emplace("reasoning_effort", JSONValue(*level));
      }
    }
  }
  // The engine is asked to stream whatever the client wanted, because relay reads chunks in both
  // cases and joins them itself for a single reply. The usage option asks for the token counts.
  out.emplace("stream", JSONValue(true));
  out.emplace("stream_options", JSONValue::object({{"include_usage", true}}));
  return out;
}

JSONValue::Object chatBody(const Object& request, const std::string& model, bool reasoning,
                           const std::optional<bool>& vision) {
  const auto* messages = memberOf(request, "messages");
  // Checked before the options, so a body with both a bad `messages` and a bad `format` reports
  // `messages`. Errors inside single messages come after those of the options.
  if (!messages || !messages->arrayValue())
    refuse("`messages` must be an array of messages, each with a `role` and `content`.");
  Object out = engineOptions(request, model, reasoning);
  out.emplace("messages", JSONValue(translateMessages(*messages->arrayValue(), vision)));
  // Tools are passed on unchanged; an empty list or a value that is not an array is left out.
  if (const auto* tools = memberOf(request, "tools"))
    if (const auto* list = tools->arrayValue(); list && !list->empty()) out.emplace("tools", *tools);
  return out;
}

JSONValue::Object generateBody(const Object& request, const std::string& model, bool reasoning,
                               const std::optional<bool>& vision) {
  const std::string* prompt = stringMember(request, "prompt");
  if (!prompt) refuse("`prompt` must be a string.");
  // Only a literal true is refused; false or a value of another type goes on as a normal prompt.
  if (const auto* raw = memberOf(request, "raw"); raw && raw->boolValue() && *raw->boolValue())
    refuse("`raw` prompts aren't supported on /api/generate. Use /v1/completions for raw text completion.");
  // The prompt is laid out as a chat of one or two messages, so translateMessages applies the same
  // image rules as for chat. With a system text the prompt is message 1, and a bad image is
  // reported as "messages.1"; without one it is "messages.0".
  Array messages;
  if (const auto* system = stringMember(request, "system"); system && !system->empty())
    messages.emplace_back(Object{{"role", JSONValue("system")}, {"content", JSONValue(*system)}});
  Object user{{"role", JSONValue("user")}, {"content", JSONValue(*prompt)}};
  if (const auto* images = memberOf(request, "images")) user.emplace("images", *images);
  messages.emplace_back(std::move(user));
  Object out = engineOptions(request, model, reasoning);
  out.emplace("messages", JSONValue(translateMessages(messages, vision)));
  return out;
}

}  // namespace APIServerKit::OllamaRoutes
