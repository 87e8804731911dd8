// The Ollama chat and generate bodies rewritten into the engine's chat
// request: the options, format and thinking members, the message forms, and
// the pairing of tool results with the calls they answer.
#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/ollama/OllamaRoutes.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace ollama_translation {
namespace {

using EngineKit::JSONValue;
using nlohmann::json;
namespace Routes = APIServerKit::OllamaRoutes;

// Carries a body over from the test's JSON type to the kit's by way of its text. The body must be
// an object, because the result of `objectValue()` is dereferenced without a check.
JSONValue::Object objectOf(const json& body) {
  return *OrvaneCore::JSONDecoder().decode<JSONValue>(body.dump()).objectValue();
}

json asJSON(const JSONValue& value) { return json::parse(OrvaneCore::JSONEncoder().encode(value)); }

// By default the model can't think and its vision is unknown. Unknown isn't the same as false:
// images pass when `vision` is unset and are refused only when it is false.
struct Flags {
  bool reasoning = false;
  std::optional<bool> vision;
};

// "served" differs from the "x" that the test bodies ask for, so a request that kept the caller's
// model name would show up.
json chat(const json& body, Flags flags = {}) {
  return asJSON(JSONValue(Routes::chatBody(objectOf(body), "served", flags.reasoning, flags.vision)));
}

json generate(const json& body, Flags flags = {}) {
  return asJSON(JSONValue(Routes::generateBody(objectOf(body), "served", flags.reasoning, flags.vision)));
}

// The refusal's text, or "(accepted)".
template <class Build>
std::string refusal(Build build) {
  // Each refusal must be a 400 of the invalid-request kind without a code, so the tables need to
  // state only the message. Another type of exception isn't caught here and fails the test.
  try {
    build();
  } catch (const APIServerKit::APIError& error) {
    EXPECT_EQ(error.status, 400u);
    EXPECT_EQ(error.kind, APIServerKit::APIError::Kind::invalidRequest);
    EXPECT_FALSE(error.code);
    return error.message;
  }
  return "(accepted)";
}

json user(const std::string& text = "hi") { return {{"role", "user"}, {"content", text}}; }

// Members of `extra` are written last, so they can also replace `model` or `messages`.
json withMessages(const json& messages, const json& extra = json::object()) {
  json body = {{"model", "x"}, {"messages", messages}};
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return body;
}

TEST(OllamaTranslation, OptionsFormatAndThinking) {
  // The fixed members.
  EXPECT_EQ(chat(withMessages(json::array({user()}))), json::parse(R"({"model":"served","stream":true,
      "stream_options":{"include_usage":true},"messages":[{"role":"user","content":"hi"}]})"));

  // `extra` is added to a body with one user message, and `flags` describe the model it is meant
  // for.
  struct Case {
    const char* name;
    json extra;
    Flags flags;
    json expected;  // the members beyond the fixed ones
  };
  const json schema = {{"type", "object"}, {"properties", {{"a", {{"type", "string"}}}}}};
  // Passed as they are, whatever their type.
  const json passedOptions = {{"temperature", 0.2},
                              {"top_p", "odd"},
                              {"top_k", 5},
                              {"min_p", 0.1},
                              {"seed", 7},
                              {"stop", "END"},
                              {"repeat_penalty", 1.1},
                              {"presence_penalty", json::array({1})},
                              {"frequency_penalty", 0.3}};
  // `num_predict` becomes `max_tokens` only when it is a positive whole number that fits: 256.0
  // counts as 256, while 0, -1, -2, 1.5, 1e300 and the text "64" leave the limit out. None of them
  // is refused. `think` needs a model that can reason. A boolean sets just the template switch,
  // "medium" turns it on and sets the effort as well, and the unknown "max" adds nothing.
  const Case cases[] = {
      {"format json", {{"format", "json"}}, {}, {{"response_format", {{"type", "json_object"}}}}},
      {"format schema",
       {{"format", schema}},
       {},
       {{"response_format", {{"type", "json_schema"}, {"json_schema", {{"name", "response"}, {"schema", schema}}}}}}},
      {"format empty", {{"format", ""}}, {}, json::object()},
      {"format null", {{"format", nullptr}}, {}, json::object()},
      {"options passed unchanged", {{"options", passedOptions}}, {}, passedOptions},
      {"other options dropped", {{"options", {{"mirostat", 2}, {"num_ctx", 4096}}}}, {}, json::object()},
      {"null option", {{"options", {{"temperature", nullptr}}}}, {}, json::object()},
      {"options not an object", {{"options", json::array({1})}}, {}, json::object()},
      {"num_predict 128", {{"options", {{"num_predict", 128}}}}, {}, {{"max_tokens", 128}}},
      {"num_predict 256.0", {{"options", {{"num_predict", 256.0}}}}, {}, {{"max_tokens", 256}}},
      {"num_predict 0", {{"options", {{"num_predict", 0}}}}, {}, json::object()},
      {"num_predict -1", {{"options", {{"num_predict", -1}}}}, {}, json::object()},
      {"num_predict -2", {{"options", {{"num_predict", -2}}}}, {}, json::object()},
      {"num_predict 1.5", {{"options", {{"num_predict", 1.5}}}}, {}, json::object()},
      {"num_predict 1e300", {{"options", {{"num_predict", 1e300}}}}, {}, json::object()},
      {"num_predict text", {{"options", {{"num_predict", "64"}}}}, {}, json::object()},
      {"think without the capability", {{"think", true}}, {}, json::object()},
      {"think true", {{"think", true}}, {true, std::nullopt}, {{"chat_template_kwargs", {{"enable_thinking", true}}}}},
      {"think false",
       {{"think", false}},
       {true, std::nullopt},
       {{"chat_template_kwargs", {{"enable_thinking", false}}}}},
      {"think medium",
       {{"think", "medium"}},
       {true, std::nullopt},
       {{"chat_template_kwargs", {{"enable_thinking", true}}}, {"reasoning_effort", "medium"}}},
      {"think max", {{"think", "max"}}, {true, std::nullopt}, json::object()},
      {"tools",
       {{"tools", json::array({{{"type", "function"}}})}},
       {},
       {{"tools", json::array({{{"type", "function"}}})}}},
      {"empty tools", {{"tools", json::array()}}, {}, json::object()},
      {"tools not a list", {{"tools", {{"a", 1}}}}, {}, json::object()},
  };
  for (const auto& c : cases) {
    json out = chat(withMessages(json::array({user()}), c.extra), c.flags);
    // With the fixed members gone, the rest is compared as a whole, so a member that should have
    // been dropped fails the row just like a missing one.
    for (const char* fixed : {"model", "stream", "stream_options", "messages"}) out.erase(fixed);
    EXPECT_EQ(out, c.expected) << c.name;
  }

  // The word is matched exactly, so "JSON" in capitals is refused. An empty string or null was
  // accepted above as no format at all.
  for (const json& bad : {json("JSON"), json(3), json::array({"json"}), json(true)})
    EXPECT_EQ(refusal([&] {
                chat(withMessages(json::array({user()}), {{"format", bad}}));
              }),
              "`format` must be \"json\" or a JSON schema object.")
        << bad;
  // The format is looked at before the messages.
  EXPECT_EQ(refusal([&] {
              chat(withMessages(json::array({7}), {{"format", 3}}));
            }),
            "`format` must be \"json\" or a JSON schema object.");
}

TEST(OllamaTranslation, GenerateBodies) {
  // An empty `system` gives no message, but an empty `prompt` still gives the user message, since
  // the engine's request needs one.
  EXPECT_EQ(generate({{"prompt", ""}, {"system", ""}})["messages"], json::parse(R"([{"role":"user","content":""}])"));
  EXPECT_EQ(generate({{"prompt", "p"}, {"system", "s"}, {"raw", false}})["messages"],
            json::parse(R"([{"role":"system","content":"s"},{"role":"user","content":"p"}])"));
  // The prompt becomes the first part and the images follow it, so the content turns from a string
  // into a list.
  EXPECT_EQ(generate({{"prompt", "look"}, {"images", {"iVBORw0"}}}, {false, true})["messages"],
            json::parse(R"([{"role":"user","content":[{"type":"text","text":"look"},
                {"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0"}}]}])"));
  // A generate body can't offer tools; they are dropped without an error.
  EXPECT_EQ(generate({{"prompt", "p"}, {"tools", json::array({{{"type", "function"}}})}}).contains("tools"), false);

  // Two rows pin down the order and numbering of the checks. With both a bad format and an empty
  // image, the format is reported. With a `system` text the user message moves to position 1, so
  // its image error says `messages.1` and not `messages.0`.
  const std::pair<json, std::string> refusals[] = {
      {{{"system", "s"}}, "`prompt` must be a string."},
      {{{"prompt", 5}}, "`prompt` must be a string."},
      {{{"prompt", "p"}, {"raw", true}},
       "`raw` prompts aren't supported on /api/generate. Use /v1/completions for raw text completion."},
      {{{"prompt", "p"}, {"images", {""}}, {"format", 1}}, "`format` must be \"json\" or a JSON schema object."},
      {{{"prompt", "p"}, {"images", {""}}}, "messages.0: images must be base64 strings."},
      {{{"prompt", "p"}, {"system", "s"}, {"images", {7}}}, "messages.1: images must be base64 strings."},
  };
  for (const auto& [body, message] : refusals) EXPECT_EQ(refusal([&] { generate(body); }), message) << body;
}

TEST(OllamaTranslation, MessageFormsAndTheirRefusals) {
  auto messages = [](const json& list, Flags flags = {}) { return chat(withMessages(list), flags)["messages"]; };
  // The media type is read from the first characters of the base64 text: "/9j/" starts a JPEG,
  // "R0lGOD" a GIF and "UklGR" the RIFF header of a WebP. "AAAA" fits none of them and falls back
  // to PNG.
  const json imageUser = {{"role", "user"}, {"content", "see"}, {"images", {"AAAA", "/9j/x", "R0lGODx", "UklGRx"}}};
  EXPECT_EQ(messages(json::array({imageUser})), json::parse(R"([{"role":"user","content":[
      {"type":"text","text":"see"},
      {"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},
      {"type":"image_url","image_url":{"url":"data:image/jpeg;base64,/9j/x"}},
      {"type":"image_url","image_url":{"url":"data:image/gif;base64,R0lGODx"}},
      {"type":"image_url","image_url":{"url":"data:image/webp;base64,UklGRx"}}]}])"));
  // A message without `content` gives only the image part, not an empty text part before it.
  EXPECT_EQ(
      messages(json::array({{{"role", "user"}, {"images", {"AAAA"}}}}), {false, true}),
      json::parse(
          R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]}])"));
  // Images that are not a list, or an empty one, are no images; so are an
  // assistant's.
  EXPECT_EQ(messages(json::array({{{"role", "user"}, {"content", "a"}, {"images", "AAAA"}},
                                  {{"role", "system"}, {"content", "b"}, {"images", json::array()}},
                                  {{"role", "assistant"}, {"content", "c"}, {"images", {"AAAA"}}}}),
                     {false, false}),
            json::parse(R"([{"role":"user","content":"a"},{"role":"system","content":"b"},
                {"role":"assistant","content":"c"}])"));
  // A null content is read as an empty string; other values that aren't strings are refused in the
  // table below.
  EXPECT_EQ(messages(json::array({{{"role", "user"}, {"content", nullptr}}})),
            json::parse(R"([{"role":"user","content":""}])"));

  const std::string roles = R"("system", "user", "assistant" or "tool")";
  // The number in each text is the message's position, counted from 0, so the bad second entry is
  // `messages.1`. A null role counts as missing, while 3 is a role of the wrong type with its own
  // text. A system message is refused for a filled image list only; the empty one above was
  // accepted. A tool call without a function, without a name or with a name that is no string gets
  // one common text.
  const std::pair<json, std::string> refusals[] = {
      {json::array({user(), "text"}), "messages.1: each message must be an object."},
      {json::array({{{"content", "a"}}}), "messages.0: `role` is required: " + roles + "."},
      {json::array({{{"role", nullptr}}}), "messages.0: `role` is required: " + roles + "."},
      {json::array({{{"role", 3}}}), "messages.0: `role` must be a string: " + roles + "."},
      {json::array({{{"role", "developer"}}}), "messages.0: `role` must be " + roles + ", not \"developer\"."},
      {json::array({{{"role", "user"}, {"content", json::array({"a"})}}}), "messages.0: `content` must be a string."},
      {json::array({{{"role", "system"}, {"content", "a"}, {"images", {"AAAA"}}}}),
       "messages.0: images are only allowed in user messages."},
      {json::array({{{"role", "user"}, {"images", {""}}}}), "messages.0: images must be base64 strings."},
      {json::array({{{"role", "user"}, {"images", {5}}}}), "messages.0: images must be base64 strings."},
      {json::array({{{"role", "assistant"}, {"tool_calls", {json::object()}}}}),
       "messages.0: tool calls need `function.name`."},
      {json::array({{{"role", "assistant"}, {"tool_calls", {{{"function", {{"name", 5}}}}}}}}),
       "messages.0: tool calls need `function.name`."},
      {json::array({{{"role", "assistant"}, {"tool_calls", {{{"function", json::object()}}}}}}),
       "messages.0: tool calls need `function.name`."},
  };
  for (const auto& [list, message] : refusals) EXPECT_EQ(refusal([&] { chat(withMessages(list)); }), message) << list;
  // The same message passed above while the vision was unknown. This text has no position in
  // front, because it is about the model and not about one message.
  EXPECT_EQ(refusal([&] {
              chat(withMessages(json::array({imageUser})), {false, false});
            }),
            "This model can't read images. Pick a model with vision, or send text only.");
  // Messages of the wrong type and no messages at all give the same text.
  EXPECT_EQ(refusal([&] {
              chat({{"messages", "hi"}});
            }),
            "`messages` must be an array of messages, each with a `role` and `content`.");
  EXPECT_EQ(refusal([&] { chat(json::object()); }),
            "`messages` must be an array of messages, each with a `role` and `content`.");
}

TEST(OllamaTranslation, ToolCallsAndTheResultsThatAnswerThem) {
  auto messages = [](const json& list) { return chat(withMessages(list))["messages"]; };
  // The first call brings its id and the second has none. Their arguments are an object and a bare
  // number, to show what each turns into.
  const json twoCalls = {{"role", "assistant"},
                         {"content", ""},
                         {"tool_calls",
                          {{{"id", "given"}, {"function", {{"name", "weather"}, {"arguments", {{"city", "a/b"}}}}}},
                           {{"function", {{"name", "time"}, {"arguments", 7}}}}}}};
  // None of the results says which call it answers, so each takes the oldest call still open:
  // "sunny" gets `given` and "noon" gets `call_1`. "extra" finds none open and gets the next new
  // id, `call_2`.
  const json out = messages(json::array({twoCalls,
                                         {{"role", "tool"}, {"content", "sunny"}},
                                         {{"role", "tool"}, {"content", "noon"}},
                                         {{"role", "tool"}, {"content", "extra"}}}));
  // An empty content beside tool calls becomes null. Arguments are turned into text, as the
  // engine's format wants them, with the slash unescaped; the 7 is no object and becomes "{}". The
  // made-up id is `call_1` because the call with its own id also takes a number.
  EXPECT_EQ(out[0], json::parse(R"({"role":"assistant","content":null,"tool_calls":[
      {"id":"given","type":"function","function":{"name":"weather","arguments":"{\"city\":\"a/b\"}"}},
      {"id":"call_1","type":"function","function":{"name":"time","arguments":"{}"}}]})"));
  EXPECT_EQ(out[1], json::parse(R"({"role":"tool","tool_call_id":"given","content":"sunny"})"));
  EXPECT_EQ(out[2], json::parse(R"({"role":"tool","tool_call_id":"call_1","content":"noon"})"));
  EXPECT_EQ(out[3], json::parse(R"({"role":"tool","tool_call_id":"call_2","content":"extra"})"));

  // By name (tool_name, else name), by id, and the oldest when no name matches.
  const json threeCalls = {{"role", "assistant"},
                           {"content", "calling"},
                           {"tool_calls",
                            {{{"function", {{"name", "a"}, {"arguments", "{\"x\":1}"}}}},
                             {{"function", {{"name", "b"}}}},
                             {{"id", "k"}, {"function", {{"name", "c"}}}}}}};
  // The calls get the ids `call_0`, `call_1` and `k`. The name "b" picks `call_1` and the id picks
  // `k`, both out of order. "zzz" fits no call, so it takes the oldest one left, `call_0`. The
  // last result's id is a number and is ignored.
  const json answered = messages(json::array({threeCalls,
                                              {{"role", "tool"}, {"tool_name", "b"}, {"content", "1"}},
                                              {{"role", "tool"}, {"tool_call_id", "k"}, {"content", "2"}},
                                              {{"role", "tool"}, {"name", "zzz"}, {"content", "3"}},
                                              {{"role", "tool"}, {"tool_call_id", 9}, {"content", "4"}}}));
  // Only an empty content is replaced by null beside tool calls; real text is kept.
  EXPECT_EQ(answered[0]["content"], "calling");
  // Arguments that arrive as text already are passed on as they are, not encoded a second time.
  EXPECT_EQ(answered[0]["tool_calls"][0]["function"]["arguments"], "{\"x\":1}");
  EXPECT_EQ(answered[1]["tool_call_id"], "call_1");
  EXPECT_EQ(answered[2]["tool_call_id"], "k");
  EXPECT_EQ(answered[3]["tool_call_id"], "call_0");
  EXPECT_EQ(answered[4]["tool_call_id"], "call_3");  // nothing pending: a new id

  // An assistant message without calls keeps its empty content.
  EXPECT_EQ(messages(json::array({{{"role", "assistant"}, {"tool_calls", "none"}}})),
            json::parse(R"([{"role":"assistant","content":""}])"));
}

}  // namespace
}  // namespace ollama_translation
