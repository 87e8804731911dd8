// The Responses dialect's translation of bodies into the engine's chat
// request: the exact refusals, item by item, and the forms each input item
// and option takes.
#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/responses/ResponsesRoutes.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace ResponsesTests {
namespace {

using EngineKit::JSONValue;
using nlohmann::json;

// Goes through JSON text, so the tests can write bodies as nlohmann literals and still hand the
// engine its own value type. nlohmann's default object sorts its members by key, so a body arrives
// with them in alphabetical order, not as written.
JSONValue fromJSON(const json& value) { return OrvaneCore::JSONDecoder().decode<JSONValue>(value.dump()); }
// The way back, also through text. Comparisons are then made between nlohmann values, where the
// order of an object's members doesn't count.
json asJSON(const JSONValue& value) { return json::parse(OrvaneCore::JSONEncoder().encode(value)); }

// Both results of one translation: the chat request for the engine, and the conversation without
// the instructions.
struct Translated {
  json request;
  json conversation;
};

// `vision` has three states: false refuses images, while true and unset let inline ones through.
// `body` must be an object and `prior` an array, because both conversions are dereferenced without
// a check.
Translated translate(const json& body, std::optional<bool> vision = std::nullopt, bool reasoning = false,
                     const json& prior = json::array()) {
  JSONValue::Array priorMessages = *fromJSON(prior).arrayValue();
  // The temporary made from `body` lives until the end of this full expression, so the object
  // passed in stays valid during the call.
  auto out = APIServerKit::ResponsesRoutes::translateRequest(*fromJSON(body).objectValue(), "served", vision, reasoning,
                                                             priorMessages);
  return {asJSON(JSONValue(out.chatRequest)), asJSON(JSONValue(out.conversation))};
}

// The refusal's message and code, or "(accepted)".
std::pair<std::string, std::optional<std::string>> refusal(const json& body,
                                                           std::optional<bool> vision = std::nullopt) {
  try {
    // Only the throw matters here, so the result is dropped. An exception of another type isn't
    // caught and fails the test.
    translate(body, vision);
  } catch (const APIServerKit::APIError& error) {
    // Status and kind are the same for every refusal, so they are checked here once and the table
    // rows carry only the message and code.
    EXPECT_EQ(error.status, 400u);
    EXPECT_EQ(error.kind, APIServerKit::APIError::Kind::invalidRequest);
    return {error.message, error.code};
  }
  // No row expects this text, so a body that is wrongly accepted shows up as a message mismatch.
  return {"(accepted)", std::nullopt};
}

// Members of `extra` are assigned last, so they replace a default of the same name.
// `withInput("x", {{"max_output_tokens", 0}})` gives a body with `model`, `input` and
// `max_output_tokens`.
json withInput(const json& input, const json& extra = json::object()) {
  json body = {{"model", "client-name"}, {"input", input}};
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return body;
}

// One user message with the given parts as its content. It has no `type`, so it also relies on an
// item with a `role` being taken as a message.
json userParts(const json& parts) { return json::array({{{"role", "user"}, {"content", parts}}}); }

// An image in the inline form that is accepted. The translation carries the URL over unchanged, so
// the expected messages below repeat it literally.
const json dataImage = {{"type", "input_image"}, {"image_url", "data:image/png;base64,AA=="}};

TEST(ResponsesTranslation, EveryRefusalHasItsExactText) {
  // The optional fields come last with defaults, so a row for a plain refusal needs only the body
  // and the message.
  struct Case {
    json body;
    std::string message;
    // Unset is an expectation too: a row that leaves it out asserts that the refusal carries no
    // code.
    std::optional<std::string> code = std::nullopt;
    std::optional<bool> vision = std::nullopt;
  };
  // Shared by two rows: a web URL, refused even for a model with vision, and an image part with no
  // `image_url` at all.
  const std::string images =
      "Images must be sent inline as base64 `data:` URLs. Orvane doesn't download images "
      "from the internet.";
  // Lists are spelled `json::array` because nlohmann turns a brace list made up only of pairs that
  // start with a string into an object. The first body is built by hand so that `input` is truly
  // absent. A lone reasoning item counts as empty input because such items are skipped. The
  // `input.N` index counts from zero, and in the "tool" row the bad role is reported ahead of the
  // bad content.
  const Case cases[] = {
      {{{"model", "m"}}, "`input` must be a string or an array of items."},
      {withInput(5), "`input` must be a string or an array of items."},
      {withInput(json::array()), "`input` must not be empty."},
      {withInput(json::array({{{"type", "reasoning"}}})), "`input` must not be empty."},
      {withInput(json::array({"hi"})), "input.0: items must be objects."},
      {withInput(json::array({"hi", 3})), "input.0: items must be objects."},
      {withInput(json::array({json::object()})), "input.0: unsupported item type \"missing\"."},
      {withInput(json::array({{{"type", "web_search_call"}}})), "input.0: unsupported item type \"web_search_call\"."},
      {withInput(json::array({{{"type", "function_call"}, {"call_id", "c"}}})),
       "input.0: function_call items need `call_id` and `name`."},
      {withInput(json::array({{{"type", "function_call_output"}, {"output", "x"}}})),
       "input.0: function_call_output items need `call_id`."},
      {withInput(json::array({{{"type", "function_call_output"}, {"call_id", "c"}, {"output", 4}}})),
       "input.0: `output` must be a string or an array of text parts."},
      {withInput(json::array({{{"type", "message"}, {"content", "x"}}})),
       "input.0: `role` must be \"user\", \"assistant\", \"system\" or \"developer\"."},
      {withInput(json::array({{{"role", "user"}, {"content", "a"}}, {{"role", "tool"}, {"content", 5}}})),
       "input.1: `role` must be \"user\", \"assistant\", \"system\" or \"developer\", not \"tool\"."},
      {withInput(json::array({{{"role", "User"}, {"content", "x"}}})),
       "input.0: `role` must be \"user\", \"assistant\", \"system\" or \"developer\", not \"User\"."},
      {withInput(json::array({{{"role", "user"}}})), "input.0.content: must be a string or an array of parts."},
      {withInput(userParts(json::array({"text"}))), "input.0.content: parts must be objects."},
      {withInput(userParts(json::array({{{"type", "input_file"}}}))),
       "input.0: unsupported content part type \"input_file\"."},
      {withInput(userParts(json::array({{{"text", "no type"}}}))),
       "input.0: unsupported content part type \"missing\"."},
      {withInput(json::array({{{"role", "developer"}, {"content", json::array({dataImage})}}})),
       "input.0: images are only allowed in user messages."},
      {withInput(userParts(json::array({{{"type", "input_image"}, {"image_url", "https://example.com/a.png"}}}))),
       images, "unsupported_image_url", true},
      {withInput(userParts(json::array({{{"type", "input_image"}}}))), images, "unsupported_image_url"},
      {withInput(userParts(json::array({dataImage}))),
       "This model can't read images. Pick a model with vision, or send text only.", "model_lacks_vision", false},
      {withInput("x", {{"max_output_tokens", 0}}), "`max_output_tokens` must be a positive integer."},
      {withInput("x", {{"max_output_tokens", -3}}), "`max_output_tokens` must be a positive integer."},
      {withInput("x", {{"max_output_tokens", 2.5}}), "`max_output_tokens` must be a positive integer."},
      {withInput("x", {{"max_output_tokens", "10"}}), "`max_output_tokens` must be a positive integer."},
      {withInput("x", {{"max_output_tokens", true}}), "`max_output_tokens` must be a positive integer."},
      {withInput("x", {{"tools", json::array({{{"type", "function"}, {"name", "f"}}})},
                       {"tool_choice", {{"type", "function"}}}}),
       "`tool_choice.name` is required for type \"function\"."},
      {withInput("x", {{"text", {{"format", {{"type", "json_schema"}, {"name", "n"}}}}}}),
       "`text.format.schema` is required for type \"json_schema\"."},
  };
  // The dumped body in the failure output is what identifies a row, since these cases have no
  // names.
  for (const auto& c : cases) {
    const auto [message, code] = refusal(c.body, c.vision);
    EXPECT_EQ(message, c.message) << c.body.dump();
    EXPECT_EQ(code, c.code) << c.body.dump();
  }
  // Items are checked in order, before the options.
  EXPECT_EQ(
      refusal(withInput(json::array({{{"role", "user"}, {"content", "a"}}, 7}), {{"max_output_tokens", 0}})).first,
      "input.1: items must be objects.");
}

TEST(ResponsesTranslation, ItemsBecomeTheConversation) {
  // Each row gives an input and the exact messages it must turn into. No row has instructions or a
  // stored conversation, so one expected list serves for both results.
  struct Case {
    const char* name;
    json input;
    json messages;
    std::optional<bool> vision = std::nullopt;
  };
  // Text parts collapse into one string, but a single image keeps the content as an array of
  // parts. User parts "a" and "b" become "a\n\nb", while assistant parts "Hel" and "lo" become
  // "Hello", the refusal part counting as text. Call arguments that are missing or not a string,
  // such as 5, become "{}". In an output array the 3 is skipped and the part without a type is
  // kept, giving "one\ntwo"; a missing output becomes "". The output for "c2" is accepted although
  // no call with that id precedes it.
  const Case cases[] = {
      {"empty text", "", json::parse(R"([{"role":"user","content":""}])")},
      {"message without type, developer role",
       json::array({{{"role", "developer"}, {"content", "be brief"}}, {{"role", "user"}, {"content", "hi"}}}),
       json::parse(R"([{"role":"system","content":"be brief"},{"role":"user","content":"hi"}])")},
      {"user parts joined by a blank line, assistant parts directly",
       json::array({{{"role", "user"},
                     {"content",
                      json::array({{{"type", "input_text"}, {"text", "a"}}, {{"type", "input_text"}, {"text", "b"}}})}},
                    {{"type", "message"},
                     {"role", "assistant"},
                     {"content", json::array({{{"type", "output_text"}, {"text", "Hel"}},
                                              {{"type", "refusal"}, {"refusal", "lo"}}})}},
                    {{"role", "user"}, {"content", json::array()}}}),
       json::parse(R"([{"role":"user","content":"a\n\nb"},{"role":"assistant","content":"Hello"},
                       {"role":"user","content":""}])")},
      {"text and image keep the parts", userParts(json::array({{{"type", "input_text"}, {"text", "see"}}, dataImage})),
       json::parse(R"([{"role":"user","content":[{"type":"text","text":"see"},
                       {"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}}]}])")},
      {"a vision model reads the image too", userParts(json::array({dataImage})),
       json::parse(
           R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AA=="}}]}])"),
       true},
      {"function calls join the assistant turn before them",
       json::array({{{"role", "assistant"}, {"content", "Let me look."}},
                    {{"type", "function_call"}, {"call_id", "c1"}, {"name", "f"}, {"arguments", "{\"a\":1}"}},
                    {{"type", "function_call"}, {"call_id", "c2"}, {"name", "g"}, {"arguments", 5}},
                    {{"type", "reasoning"}, {"summary", json::array()}}}),
       json::parse(R"([{"role":"assistant","content":"Let me look.","tool_calls":[
           {"id":"c1","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},
           {"id":"c2","type":"function","function":{"name":"g","arguments":"{}"}}]}])")},
      {"a first function call opens an assistant turn; outputs as arrays, missing",
       json::array({{{"type", "function_call"}, {"call_id", "c1"}, {"name", "f"}},
                    {{"type", "function_call_output"},
                     {"call_id", "c1"},
                     {"output", json::array({{{"type", "output_text"}, {"text", "one"}}, 3, {{"text", "two"}}})}},
                    {{"type", "function_call_output"}, {"call_id", "c2"}}}),
       json::parse(R"([{"role":"assistant","content":null,"tool_calls":[
           {"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]},
           {"role":"tool","tool_call_id":"c1","content":"one\ntwo"},
           {"role":"tool","tool_call_id":"c2","content":""}])")},
  };
  for (const auto& c : cases) {
    const auto out = translate(withInput(c.input), c.vision);
    EXPECT_EQ(out.request["messages"], c.messages) << c.name;
    // With no instructions to leave out, the conversation to keep is the same as the messages
    // sent.
    EXPECT_EQ(out.conversation, c.messages) << c.name;
  }

  // A stored conversation comes first, after the instructions, which are not
  // part of the conversation kept; an empty input then sends it again.
  const json prior = json::parse(R"([{"role":"user","content":"a"},{"role":"assistant","content":"b"}])");
  // The request gets four messages: the instructions as a system message, the two stored ones and
  // the new "c".
  auto chained = translate(withInput("c", {{"instructions", "Be kind."}}), std::nullopt, false, prior);
  EXPECT_EQ(chained.request["messages"],
            json::parse(R"([{"role":"system","content":"Be kind."},{"role":"user","content":"a"},
                            {"role":"assistant","content":"b"},{"role":"user","content":"c"}])"));
  // Two stored messages plus the new one. The system message is left out, so it isn't stored and
  // sent twice when the next request brings its own instructions.
  EXPECT_EQ(chained.conversation.size(), 3u);
  // The same empty array is refused when there is no stored conversation. Empty `instructions` add
  // no system message, so the request equals `prior` exactly.
  EXPECT_EQ(translate(withInput(json::array(), {{"instructions", ""}}), std::nullopt, false, prior).request["messages"],
            prior);
  // A function call right after the stored reply joins its turn.
  auto joined = translate(withInput(json::array({{{"type", "function_call"}, {"call_id", "c"}, {"name", "f"}}})),
                          std::nullopt, false, prior);
  EXPECT_EQ(joined.conversation.back()["tool_calls"][0]["id"], "c");
  // Still two messages: the call was added to the stored assistant reply instead of opening a
  // third.
  EXPECT_EQ(joined.conversation.size(), 2u);
}

TEST(ResponsesTranslation, OptionsAreCarriedOverInTheirForms) {
  // The fixed members in their order.
  auto plain = translate(withInput("hi", {{"max_output_tokens", 10.0}, {"temperature", 0.5}, {"top_p", nullptr}}));
  std::vector<std::string> keys;
  for (auto it = plain.request.begin(); it != plain.request.end(); ++it) keys.push_back(it.key());
  // A whole number written as 10.0 passes as an integer, while 2.5 is refused. nlohmann compares
  // numbers by value, so this checks the amount and not how it is written.
  EXPECT_EQ(plain.request["max_tokens"], 10);
  EXPECT_EQ(plain.request["temperature"], 0.5);
  // An option sent as null is treated as if it were absent and isn't passed on as null.
  EXPECT_FALSE(plain.request.contains("top_p"));
  // Streaming and its usage report are requested from the engine even though the client's body
  // asked for neither.
  EXPECT_EQ(plain.request["stream"], true);
  EXPECT_EQ(plain.request["stream_options"], json::parse(R"({"include_usage":true})"));
  // The name comes from the argument that `translate` passes, not from the "client-name" in the
  // body.
  EXPECT_EQ(plain.request["model"], "served");
  // Null means no limit was given, so it isn't refused the way 0 or a string is.
  EXPECT_FALSE(translate(withInput("hi", {{"max_output_tokens", nullptr}})).request.contains("max_tokens"));

  // Tools: function tools only; without one, tool_choice and parallel calls go too.
  const json webSearch = {{"type", "web_search"}};
  // Tools of other types are dropped silently, not refused. Here that leaves no tool at all, so
  // even "required" must go: the engine would have nothing to call.
  auto dropped = translate(withInput("hi", {{"tools", json::array({webSearch})},
                                            {"tool_choice", "required"},
                                            {"parallel_tool_calls", false}}))
                     .request;
  for (const char* key : {"tools", "tool_choice", "parallel_tool_calls"}) EXPECT_FALSE(dropped.contains(key)) << key;
  // The same incomplete choice is refused when a function tool is present. Without tools it is
  // dropped before its missing name matters.
  EXPECT_FALSE(translate(withInput("hi", {{"tool_choice", {{"type", "function"}}}})).request.contains("tool_choice"));
  auto tools =
      translate(
          withInput(
              "hi",
              {{"tools",
                json::array(
                    {webSearch,
                     {{"type", "function"}, {"name", "f"}, {"description", "does f"}, {"strict", nullptr}},
                     {{"type", "function"}, {"name", "g"}, {"parameters", {{"type", "object"}}}, {"strict", true}}})},
               {"tool_choice", {{"type", "function"}, {"name", "g"}}},
               {"parallel_tool_calls", true}}))
          .request;
  // The flat tool form is nested under `function`. A tool without `parameters` gets an empty
  // object schema, a null `strict` is left out and a true one is kept.
  EXPECT_EQ(tools["tools"], json::parse(R"([
      {"type":"function","function":{"name":"f","parameters":{"type":"object","properties":{}},"description":"does f"}},
      {"type":"function","function":{"name":"g","parameters":{"type":"object"},"strict":true}}])"));
  // The choice is nested the same way as the tools.
  EXPECT_EQ(tools["tool_choice"], json::parse(R"({"type":"function","function":{"name":"g"}})"));
  EXPECT_EQ(tools["parallel_tool_calls"], true);
  const json oneTool = json::array({{{"type", "function"}, {"name", "f"}}});
  EXPECT_EQ(translate(withInput("hi", {{"tools", oneTool}, {"tool_choice", "required"}})).request["tool_choice"],
            "required");
  // An unknown choice word is dropped and not refused, which leaves the engine its own default.
  EXPECT_FALSE(
      translate(withInput("hi", {{"tools", oneTool}, {"tool_choice", "any"}})).request.contains("tool_choice"));

  // Response formats.
  auto format = [](const json& f) { return translate(withInput("hi", {{"text", {{"format", f}}}})).request; };
  EXPECT_EQ(format({{"type", "json_object"}})["response_format"], json::parse(R"({"type":"json_object"})"));
  // A missing name falls back to "response", whereas a missing schema is refused.
  EXPECT_EQ(format({{"type", "json_schema"}, {"schema", {{"type", "object"}}}})["response_format"],
            json::parse(R"({"type":"json_schema","json_schema":{"name":"response","schema":{"type":"object"}}})"));
  // A schema only has to be present: the boolean `true` passes through as it is. `strict` set to
  // false is kept, since it is a value and not an absence.
  EXPECT_EQ(format({{"type", "json_schema"}, {"name", "n"}, {"schema", true}, {"strict", false}})["response_format"],
            json::parse(R"({"type":"json_schema","json_schema":{"name":"n","schema":true,"strict":false}})"));
  // Plain text needs no format, so nothing is sent for it.
  EXPECT_FALSE(format({{"type", "text"}}).contains("response_format"));

  // Reasoning efforts only for a model that reasons.
  auto effort = [](const char* e, bool reasoning) {
    return translate(withInput("hi", {{"reasoning", {{"effort", e}}}}), std::nullopt, reasoning).request;
  };
  // "minimal" switches thinking off, and no effort level goes along with it.
  auto minimal = effort("minimal", true);
  EXPECT_EQ(minimal["chat_template_kwargs"], json::parse(R"({"enable_thinking":false})"));
  EXPECT_FALSE(minimal.contains("reasoning_effort"));
  auto high = effort("high", true);
  EXPECT_EQ(high["chat_template_kwargs"], json::parse(R"({"enable_thinking":true})"));
  EXPECT_EQ(high["reasoning_effort"], "high");
  // "xhigh" still switches thinking on, but the level itself isn't passed on, unlike "high".
  EXPECT_EQ(effort("xhigh", true)["chat_template_kwargs"]["enable_thinking"], true);
  EXPECT_FALSE(effort("xhigh", true).contains("reasoning_effort"));
  // For a model that doesn't reason, the effort is ignored without a refusal.
  for (const char* key : {"chat_template_kwargs", "reasoning_effort"})
    EXPECT_FALSE(effort("high", false).contains(key));
}

// The echo is built from the client's body and not from the translated request, so the web search
// tool that translation drops still appears here.
TEST(ResponsesTranslation, EchoedFieldsKeepWhatTheClientSent) {
  auto echo = asJSON(
      JSONValue(APIServerKit::ResponsesRoutes::echoFields(*fromJSON({{"tools", json::array({{{"type", "web_search"}}})},
                                                                     {"temperature", nullptr},
                                                                     {"store", "no"},
                                                                     {"truncation", "auto"},
                                                                     {"metadata", {{"k", "v"}}}})
                                                               .objectValue())));
  // Members the client left out are filled with defaults, such as "auto" for `tool_choice`.
  // `store` keeps even a value of the wrong type. `truncation` is the exception: "auto" was sent,
  // yet "disabled" comes back.
  EXPECT_EQ(echo, json::parse(R"({"instructions":null,"max_output_tokens":null,"metadata":{"k":"v"},
      "parallel_tool_calls":true,"previous_response_id":null,"reasoning":{"effort":null,"summary":null},
      "store":"no","temperature":null,"text":{"format":{"type":"text"}},"tool_choice":"auto",
      "tools":[{"type":"web_search"}],"top_p":null,"truncation":"disabled"})"));
}

}  // namespace
}  // namespace ResponsesTests
