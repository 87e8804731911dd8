// The road from a chat request's messages to the model's input: message
// conversion, pictures, the assembled input the container receives, and the
// one retry after the chat template refuses the conversation.
#include <MLXHelperEngine/ChatInput.hpp>

#include <MLXHelperCore/RequestError.hpp>

#include <LMCommon/models/ModelContainer.hpp>
#include <LMCommon/input/MessageGenerator.hpp>
#include <LMCommon/input/UserInputProcessor.hpp>

#include <jinja/TemplateException.hpp>

#include "EngineTestSupport.hpp"
#include "support/PictureFiles.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>

using namespace MLXHelperEngine;
using EngineTesting::run;
using LMCommon::Chat::Message;
using MLXHelperCore::ChatCompletionRequest;
using MLXHelperCore::JSON;
using MLXHelperCore::RequestError;
using MLXHelperCore::RequestImage;
using MLXHelperCore::RequestMessage;
using MLXHelperCore::RequestToolCall;
using Role = MLXHelperCore::RequestMessage::Role;

namespace {

RequestMessage message(Role role, std::string content) {
  RequestMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// The arguments stay empty. Passing nullopt makes a call without an id, which is different from
// one with an empty id.
RequestToolCall call(std::optional<std::string> id, std::string name) {
  RequestToolCall c;
  c.id = std::move(id);
  c.function.name = std::move(name);
  return c;
}

RequestMessage assistantCalling(std::string content, std::vector<RequestToolCall> calls) {
  auto m = message(Role::assistant, std::move(content));
  m.toolCalls = std::move(calls);
  return m;
}

// A tool message that answers a call. With nullopt the result names no call and can only be
// matched by its position.
RequestMessage result(std::optional<std::string> id, std::string content) {
  auto m = message(Role::tool, std::move(content));
  m.toolCallID = std::move(id);
  return m;
}

// The type is only what the request declares. Tests pair "image/png" with bytes that are no
// picture to reach the decoding errors.
RequestImage picture(std::vector<std::uint8_t> bytes, std::optional<std::string> type) {
  return RequestImage{std::move(bytes), std::move(type)};
}

// Other exceptions pass through and fail the test by themselves. If nothing is thrown, the
// returned text differs from any expected message, so the comparison reports it.
std::string requestErrorText(const std::function<void()>& action) {
  try {
    action();
  } catch (const RequestError& error) {
    return error.message();
  }
  return "no RequestError";
}

// A short description of a message list: role, text and the ids of calls or
// the answered call, so that expected orders read as one line each.
std::vector<std::string> outline(const std::vector<RequestMessage>& messages) {
  std::vector<std::string> lines;
  for (const auto& m : messages) {
    // For example "assistant 'let me check' call a" or "tool 'ra' answers a". A call without an id
    // shows as "-", while a result without one adds nothing.
    std::string line = std::string(RequestMessage::roleText(m.role)) + " '" + m.content + "'";
    if (m.toolCalls)
      for (const auto& c : *m.toolCalls) line += " call " + c.id.value_or("-");
    if (m.toolCallID) line += " answers " + *m.toolCallID;
    lines.push_back(line);
  }
  return lines;
}

// An input processor that records what it receives and answers with the
// script's tokens or error.
class ScriptedProcessor : public LMCommon::UserInputProcessor {
 public:
  // The default suits tests that only look at what was received. Others replace it, often with a
  // function that throws to play a refusing template.
  std::function<std::vector<std::int32_t>(const LMCommon::UserInput&)> script = [](const LMCommon::UserInput&) {
    return std::vector<std::int32_t>{1, 2, 3};
  };

  LMCommon::LMInput prepare(const LMCommon::UserInput& input) override {
    {
      // The input is recorded before the script runs, so an attempt that ends in an exception is
      // counted as well. The retry tests depend on this when they compare the number of inputs
      // received. The lock covers only the recording, not the script.
      std::lock_guard lock(mutex);
      received.push_back(input);
    }
    // An exception from the script leaves prepare unchanged, so the caller sees it as if the real
    // template or processor had thrown it.
    return LMCommon::LMInput(arrays::Array(script(input)));
  }

  std::mutex mutex;
  std::vector<LMCommon::UserInput> received;
};

// A container whose context has only a processor; the two other parts are null. processor has to
// be declared before container, because members are initialised in that order and the container's
// initialiser reads it. Keeping the pointer here lets a test set the script and read the recorded
// inputs afterwards.
struct ScriptedContainer {
  std::shared_ptr<ScriptedProcessor> processor = std::make_shared<ScriptedProcessor>();
  std::shared_ptr<LMCommon::ModelContainer> container =
      std::make_shared<LMCommon::ModelContainer>(LMCommon::ModelContext(
          LMCommon::ModelConfiguration(std::filesystem::path("/models/scripted")), nullptr, processor, nullptr));
};

// Gives the largest number of calls in a single message, not their total. A conversation with two
// calls in one turn gives 2, and the same conversation after splitting gives 1, which is how the
// scripts tell the first attempt from the retry. The prompt must be a chat, as its value is
// dereferenced unchecked.
std::size_t toolCallCount(const LMCommon::UserInput& input) {
  std::size_t most = 0;
  for (const auto& m : *input.prompt().chatValue())
    if (m.tool && m.tool->toolCalls()) most = std::max(most, m.tool->toolCalls()->size());
  return most;
}

}  // namespace

TEST(ConvertMessage, RolesTextAndToolInformation) {
  // The names and the call id set on these two messages must leave no trace: tool information is
  // expected only for the assistant and tool roles.
  auto developer = message(Role::developer, "be brief");
  developer.name = "ignored";
  auto namedUser = message(Role::user, "hi");
  namedUser.name = "alice";
  namedUser.toolCallID = "c9";
  // The list of calls is present but empty, and must convert like a message that has no list.
  auto noCalls = assistantCalling("plain", {});
  auto bareTool = message(Role::tool, "42");
  auto idOnlyTool = result("c1", "sunny");
  auto nameOnlyTool = message(Role::tool, "cloudy");
  nameOnlyTool.name = "weather";

  struct Case {
    RequestMessage in;
    Message::Role role;
    std::optional<Message::Tool> tool;
  };
  // Developer messages become system messages. A tool message gets tool information as soon as it
  // has an id or a name, with the other left unset; with neither it has none.
  const std::vector<Case> cases = {
      {message(Role::system, "rules"), Message::Role::system, std::nullopt},
      {developer, Message::Role::system, std::nullopt},
      {namedUser, Message::Role::user, std::nullopt},
      {message(Role::assistant, "ok"), Message::Role::assistant, std::nullopt},
      {noCalls, Message::Role::assistant, std::nullopt},
      {bareTool, Message::Role::tool, std::nullopt},
      {idOnlyTool, Message::Role::tool, Message::Tool::result("c1", std::nullopt)},
      {nameOnlyTool, Message::Role::tool, Message::Tool::result(std::nullopt, "weather")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.content);
    const Message out = convertMessage(c.in);
    EXPECT_EQ(out.role, c.role);
    EXPECT_EQ(out.content, c.in.content);
    EXPECT_TRUE(out.tool == c.tool);
    EXPECT_TRUE(out.images.empty());
  }
}

TEST(ConvertMessage, ToolCallArgumentsKeepTheirKindsAndCallsTheirOrder) {
  // The integer 2 and the double 2.0 have the same value but must arrive as different kinds, since
  // a template could print them differently. The array and the object check that nested values,
  // null included, are converted too.
  auto first = call("c1", "lookup");
  first.function.arguments = {{"count", JSON(std::int64_t{2})},
                              {"ratio", JSON(2.0)},
                              {"tags", JSON(JSON::Array{JSON("a"), JSON(true), JSON()})},
                              {"where", JSON(JSON::Object{{"city", JSON("Oslo")}})}};
  const auto second = call(std::nullopt, "clock");
  const Message out = convertMessage(assistantCalling("checking", {first, second}));

  // Both levels are optional and are dereferenced below, so the test has to stop here if either is
  // absent.
  ASSERT_TRUE(out.tool && out.tool->toolCalls());
  const auto& calls = *out.tool->toolCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "c1");
  EXPECT_EQ(calls[0].function.name, "lookup");
  const auto& arguments = calls[0].function.arguments;
  ASSERT_EQ(arguments.size(), 4u);
  EXPECT_EQ(arguments.at("count").kind(), LMCommon::JSONValue::Kind::integer);
  // A whole double stays a double: the conversion is one to one.
  EXPECT_EQ(arguments.at("ratio").kind(), LMCommon::JSONValue::Kind::number);
  EXPECT_EQ(arguments.at("tags"), LMCommon::JSONValue(LMCommon::JSONValue::Array{
                                      LMCommon::JSONValue("a"), LMCommon::JSONValue(true), LMCommon::JSONValue()}));
  EXPECT_EQ(arguments.at("where"),
            LMCommon::JSONValue(LMCommon::JSONValue::Object{{"city", LMCommon::JSONValue("Oslo")}}));
  // A missing id stays missing; the conversion does not invent one.
  EXPECT_FALSE(calls[1].id);
  EXPECT_EQ(calls[1].function.name, "clock");
  EXPECT_TRUE(calls[1].function.arguments.empty());
}

TEST(ConvertMessage, PicturesDecodeInOrderOrFailNamingTheirType) {
  // Two RGBA pixels: opaque red and a blue with alpha 128. The blue must come back as 255, so
  // colours are not to be scaled by their alpha.
  const std::vector<std::uint8_t> red = {255, 0, 0, 255, 0, 0, 255, 128};
  auto user = message(Role::user, "what is this?");
  user.images = {picture(TestSupport::pngFile(2, 1, red), "image/png"),
                 picture(TestSupport::pngFile(3, 3), std::nullopt)};
  const Message out = convertMessage(user);
  ASSERT_EQ(out.images.size(), 2u);
  // get_if gives a null pointer when the source holds another kind of picture, which the next
  // check turns into a test failure.
  const auto* first = std::get_if<LMCommon::RGBAPixelBuffer>(&out.images[0].source);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first == (LMCommon::RGBAPixelBuffer{2, 1, red}));
  EXPECT_FALSE(out.images[0].label);
  EXPECT_EQ(std::get<LMCommon::RGBAPixelBuffer>(out.images[1].source).width, 3);

  struct Case {
    RequestImage image;
    std::string text;
  };
  // Undecodable bytes are reported with the declared type, or "unknown type" when there is none.
  // The last picture is refused for its size, 100000 x 100000 = 10,000,000,000 pixels against a
  // limit of 64,000,000, and has its own message giving both numbers.
  const std::vector<Case> failures = {
      {picture({'n', 'o', 't'}, "image/png"), "image_url data could not be decoded as an image (image/png)"},
      {picture({'n', 'o', 't'}, std::nullopt), "image_url data could not be decoded as an image (unknown type)"},
      {picture(TestSupport::pngBomb(), "image/png"),
       "image_url data is a picture of 100000 x 100000 pixels, more than the 64000000 pixels that can be read "
       "(image/png)"},
  };
  for (const auto& c : failures) {
    // The first failing picture ends the conversion, whatever follows it.
    auto m = message(Role::assistant, "");
    // The picture after the failing one is broken as well and declares image/gif. As the expected
    // texts do not mention that type, they show that the conversion stopped at the first failure.
    m.images = {picture(TestSupport::pngFile(1, 1), "image/png"), c.image, picture({'x'}, "image/gif")};
    EXPECT_EQ(requestErrorText([&] { convertMessage(m); }), c.text);
  }
}

TEST(SplitMultiToolCallTurns, PairsEachCallWithItsResult) {
  struct Case {
    std::string name;
    std::vector<RequestMessage> in;
    std::vector<std::string> out;
  };
  const auto twoCalls = assistantCalling("let me check", {call("a", "f"), call("b", "g")});
  // A result goes first to the call with its id, and one that matches no id goes to the first call
  // still without a result. With calls a and b and results "b" and "zz", b takes its own and the
  // stray goes to a, keeping its id "zz". Pairs come out in the order of the calls, whatever the
  // order of the results, and surplus results follow the last pair.
  const std::vector<Case> cases = {
      {"results name the calls in reverse order",
       {message(Role::user, "q"), twoCalls, result("b", "rb"), result("a", "ra"), message(Role::user, "next")},
       {"user 'q'", "assistant 'let me check' call a", "tool 'ra' answers a", "assistant '' call b",
        "tool 'rb' answers b", "user 'next'"}},
      {"results without ids follow the calls in order",
       {twoCalls, result(std::nullopt, "r1"), result(std::nullopt, "r2")},
       {"assistant 'let me check' call a", "tool 'r1'", "assistant '' call b", "tool 'r2'"}},
      {"a result naming no call goes to the first call without its own",
       {twoCalls, result("b", "rb"), result("zz", "stray")},
       {"assistant 'let me check' call a", "tool 'stray' answers zz", "assistant '' call b", "tool 'rb' answers b"}},
      {"a third result for two calls follows both pairs",
       {twoCalls, result("a", "ra"), result("b", "rb"), result("c", "rc")},
       {"assistant 'let me check' call a", "tool 'ra' answers a", "assistant '' call b", "tool 'rb' answers b",
        "tool 'rc' answers c"}},
      {"calls without results stand alone",
       {twoCalls, message(Role::user, "never mind")},
       {"assistant 'let me check' call a", "assistant '' call b", "user 'never mind'"}},
      {"calls without ids take results without ids",
       {assistantCalling("", {call(std::nullopt, "f"), call(std::nullopt, "g")}), result("a", "ra"),
        result(std::nullopt, "r")},
       {"assistant '' call -", "tool 'ra' answers a", "assistant '' call -", "tool 'r'"}},
      {"single calls are left as they are",
       {assistantCalling("x", {call("a", "f")}), result("a", "ra"), message(Role::tool, "loose")},
       {"assistant 'x' call a", "tool 'ra' answers a", "tool 'loose'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outline(splitMultiToolCallTurns(c.in)), c.out);
  }
}

// Repeating the text or the pictures in each copy would show them to the model more than once.
// Other fields, such as the name, are copied to both turns.
TEST(SplitMultiToolCallTurns, OnlyTheFirstCopyKeepsTheTurnsTextAndPictures) {
  auto turn = assistantCalling("see", {call("a", "f"), call("b", "g")});
  turn.images = {picture({1, 2, 3}, "image/png")};
  turn.name = "kept";
  const auto out = splitMultiToolCallTurns({turn});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].content, "see");
  EXPECT_EQ(out[0].images, turn.images);
  EXPECT_TRUE(out[1].content.empty());
  EXPECT_TRUE(out[1].images.empty());
  EXPECT_EQ(out[1].name, "kept");
  // Each copy holds just its own call, so that no turn is left with more than one.
  EXPECT_EQ(out[1].toolCalls, (std::vector<RequestToolCall>{call("b", "g")}));
}

TEST(TemplateRefusalMessage, OnlyTheTemplateEnginesExceptionIsARefusal) {
  // The parameter is taken by its own type, so the exception pointer holds the exact class thrown.
  // That class is what decides whether the error counts as a refusal.
  auto text = [](auto error) { return templateRefusalMessage(std::make_exception_ptr(error)); };
  EXPECT_EQ(text(jinja::TemplateException("tool calls must alternate", 3)),
            "The model's chat template refused this conversation: tool calls must alternate");
  // An empty reason is replaced by fixed words, so the message does not end after the colon. The
  // exception's second argument does not appear in the text.
  EXPECT_EQ(text(jinja::TemplateException("", 0)),
            "The model's chat template refused this conversation: no reason given");
  // An empty result means "not a refusal", and the error is then left to the caller. A request
  // error and a null pointer are treated the same way.
  EXPECT_FALSE(text(std::runtime_error("image processor failed")));
  EXPECT_FALSE(text(RequestError::invalid("bad")));
  EXPECT_FALSE(templateRefusalMessage(nullptr));
}

TEST(PrepareChatInput, HandsTheContainerTheWholeConversationWithToolsAndContext) {
  ScriptedContainer scripted;
  ChatCompletionRequest request;
  auto user = message(Role::user, "look");
  user.images = {picture(TestSupport::pngFile(2, 2), "image/png")};
  auto later = message(Role::user, "and this");
  later.images = {picture(TestSupport::pngFile(1, 1), std::nullopt)};
  request.messages = {message(Role::developer, "rules"), user, message(Role::assistant, "a cat"), later};
  // The first entry is not a JSON object and is dropped without an error, so a single declaration
  // is expected below.
  request.tools = std::vector<JSON>{
      JSON("not an object"),
      JSON(JSON::Object{{"type", JSON("function")}, {"function", JSON(JSON::Object{{"name", JSON("f")}})}})};
  request.chatTemplateKwargs = std::map<std::string, JSON>{{"enable_thinking", JSON(false)}};

  // The last argument says whether the model accepts pictures. With false, this request would be
  // refused.
  const ChatInput prepared = run(prepareChatInput(request, scripted.container, true));
  // The tokens are those of the default script, which shows that the processor's answer is passed
  // on as it is.
  EXPECT_EQ(prepared.input.text.tokens.toVector<std::int64_t>(), (std::vector<std::int64_t>{1, 2, 3}));
  const LMCommon::PlainValue tool = {{"type", "function"}, {"function", {{"name", "f"}}}};
  EXPECT_EQ(prepared.tools, std::vector<LMCommon::ToolDeclaration>{tool});
  EXPECT_EQ(prepared.templateContext, LMCommon::PlainValue({{"enable_thinking", false}}));

  // One input received means one attempt, as nothing was refused. The check also guards the index
  // on the next line.
  ASSERT_EQ(scripted.processor->received.size(), 1u);
  const LMCommon::UserInput& input = scripted.processor->received[0];
  const auto* chat = input.prompt().chatValue();
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->size(), 4u);
  EXPECT_EQ((*chat)[0].role, Message::Role::system);
  EXPECT_EQ((*chat)[3].content, "and this");
  // Pictures stay in their messages and are gathered in message order.
  ASSERT_EQ(input.images.size(), 2u);
  EXPECT_TRUE(input.images[0] == (*chat)[1].images.at(0));
  EXPECT_TRUE(input.images[1] == (*chat)[3].images.at(0));
  // The caller gets back the same tools and context that the processor was given, not a second
  // version of them.
  EXPECT_EQ(input.tools, prepared.tools);
  EXPECT_EQ(input.additionalContext, prepared.templateContext);
  EXPECT_TRUE(input.processing == LMCommon::UserInputProcessing{});
}

// A chat template writes tools and call arguments with tojson, so their key
// order reaches the prompt: it must be the caller's, as in the reference
// renderer, not sorted (a sorted Qwen3 tool list tokenises one token shorter).
TEST(PrepareChatInput, TheTemplateSeesToolsAndArgumentsInTheCallersKeyOrder) {
  // The first call gives its arguments as an object, the second as a string holding JSON. Both
  // have to end up as objects with "unit" before "city", an order that sorting would reverse. Only
  // one of the two calls has a result, which causes no rewriting because the template does not
  // refuse.
  const auto request = ChatCompletionRequest::decode(R"({"messages": [
      {"role": "user", "content": "Weather in Paris?"},
      {"role": "assistant", "content": "", "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "get_weather", "arguments": {"unit": "celsius", "city": "Paris"}}},
        {"id": "c2", "type": "function", "function": {"name": "get_weather", "arguments": "{\"unit\":\"kelvin\",\"city\":\"Oslo\"}"}}]},
      {"role": "tool", "tool_call_id": "c1", "content": "18"}],
    "tools": [{"type": "function", "function": {"name": "get_weather", "description": "Weather now.",
      "parameters": {"type": "object", "properties": {"unit": {"type": "string"}, "city": {"type": "string"}}, "required": ["city"]}}}]})");
  ScriptedContainer scripted;
  run(prepareChatInput(request, scripted.container, false));
  const LMCommon::UserInput& input = scripted.processor->received.at(0);
  ASSERT_TRUE(input.tools);
  EXPECT_EQ(
      input.tools->at(0).dump(),
      R"({"type":"function","function":{"name":"get_weather","description":"Weather now.","parameters":)"
      R"({"type":"object","properties":{"unit":{"type":"string"},"city":{"type":"string"}},"required":["city"]}}})");
  // The messages are generated from the input the processor recorded, so the check covers the
  // whole way from the decoded request to the values a template is given. Index 1 is the assistant
  // turn.
  const auto messages = LMCommon::DefaultMessageGenerator().generate(input);
  const auto& calls = messages.at(1).at("tool_calls");
  EXPECT_EQ(calls.at(0).at("function").at("arguments").dump(), R"({"unit":"celsius","city":"Paris"})");
  EXPECT_EQ(calls.at(1).at("function").at("arguments").dump(), R"({"unit":"kelvin","city":"Oslo"})");
}

TEST(PrepareChatInput, NoToolsOrContextWhenTheRequestHasNone) {
  ScriptedContainer scripted;
  ChatCompletionRequest request;
  request.messages = {message(Role::user, "hi")};
  // The list and the map are present but empty. Both must count as absent, in the returned value
  // as well as in what the processor receives.
  request.tools = std::vector<JSON>{};
  request.chatTemplateKwargs = std::map<std::string, JSON>{};
  const ChatInput prepared = run(prepareChatInput(request, scripted.container, false));
  EXPECT_FALSE(prepared.tools);
  EXPECT_FALSE(prepared.templateContext);
  EXPECT_FALSE(scripted.processor->received.at(0).tools);
  EXPECT_FALSE(scripted.processor->received.at(0).additionalContext);
}

TEST(PrepareChatInput, PicturesForATextModelAreRefusedBeforeDecoding) {
  ScriptedContainer scripted;
  ChatCompletionRequest request;
  auto user = message(Role::user, "look");
  // These bytes would fail to decode with a different message, so the expected text shows that
  // support for pictures is checked first. Nothing reaches the processor either.
  user.images = {picture({'n', 'o', 't'}, "image/png")};
  request.messages = {user};
  EXPECT_EQ(requestErrorText([&] { run(prepareChatInput(request, scripted.container, false)); }),
            "This model does not support images. Choose a vision model or remove the image.");
  EXPECT_TRUE(scripted.processor->received.empty());
}

TEST(PrepareChatInput, ATemplateRefusalIsRetriedOnceWithOneCallPerTurn) {
  ChatCompletionRequest request;
  // Two calls in one turn, with the results in reverse order, so the rewritten conversation
  // differs from the original both in its turns and in the order of results.
  request.messages = {message(Role::user, "weather?"), assistantCalling("checking", {call("a", "f"), call("b", "g")}),
                      result("b", "rb"), result("a", "ra")};

  {
    SCOPED_TRACE("the split conversation is accepted");
    ScriptedContainer scripted;
    scripted.processor->script = [](const LMCommon::UserInput& input) {
      // The first attempt has two calls in one message and is refused. After the split the largest
      // count is 1, and the script returns its token.
      if (toolCallCount(input) > 1) throw jinja::TemplateException("one call per turn", 4);
      return std::vector<std::int32_t>{7};
    };
    const ChatInput prepared = run(prepareChatInput(request, scripted.container, false));
    EXPECT_EQ(prepared.input.text.tokens.toVector<std::int64_t>(), std::vector<std::int64_t>{7});
    ASSERT_EQ(scripted.processor->received.size(), 2u);
    std::vector<Message> expected;
    // The expected list is built with the same two functions, so this checks that the retry uses
    // the split conversation; the splitting itself is checked by its own tests.
    for (const auto& m : splitMultiToolCallTurns(request.messages)) expected.push_back(convertMessage(m));
    EXPECT_TRUE(*scripted.processor->received[1].prompt().chatValue() == expected);
  }
  {
    SCOPED_TRACE("the second refusal is reported with its own reason");
    ScriptedContainer scripted;
    scripted.processor->script = [](const LMCommon::UserInput& input) -> std::vector<std::int32_t> {
      // The reason depends on the attempt: "first" while two calls share a turn and "second" once
      // they are split. The text reported is therefore that of the retry, and the count of 2 shows
      // that no third attempt follows.
      throw jinja::TemplateException(toolCallCount(input) > 1 ? "first" : "second", 1);
    };
    EXPECT_EQ(requestErrorText([&] { run(prepareChatInput(request, scripted.container, false)); }),
              "The model's chat template refused this conversation: second");
    EXPECT_EQ(scripted.processor->received.size(), 2u);
  }
  {
    SCOPED_TRACE("another failure of the retry passes unchanged");
    ScriptedContainer scripted;
    scripted.processor->script = [](const LMCommon::UserInput& input) -> std::vector<std::int32_t> {
      if (toolCallCount(input) > 1) throw jinja::TemplateException("first", 1);
      // Thrown only on the retry. It is not a template refusal, so it must keep its type and not
      // be turned into a request error.
      throw std::out_of_range("processor fault");
    };
    EXPECT_THROW(run(prepareChatInput(request, scripted.container, false)), std::out_of_range);
  }
}

TEST(PrepareChatInput, NothingToRewriteOrNoRefusalMeansOneAttempt) {
  ChatCompletionRequest request;
  // With a single call, splitting would give the same conversation and a retry would only be
  // refused again. The first refusal is therefore reported at once.
  request.messages = {message(Role::user, "hi"), assistantCalling("", {call("a", "f")}), result("a", "r")};
  {
    ScriptedContainer scripted;
    scripted.processor->script = [](const LMCommon::UserInput&) -> std::vector<std::int32_t> {
      throw jinja::TemplateException("", 2);
    };
    EXPECT_EQ(requestErrorText([&] { run(prepareChatInput(request, scripted.container, false)); }),
              "The model's chat template refused this conversation: no reason given");
    EXPECT_EQ(scripted.processor->received.size(), 1u);
  }
  {
    // Now there is something to split, so the number of calls no longer rules out a retry. The
    // kind of error does: only a template refusal leads to a second attempt.
    request.messages[1] = assistantCalling("", {call("a", "f"), call("b", "g")});
    ScriptedContainer scripted;
    scripted.processor->script = [](const LMCommon::UserInput&) -> std::vector<std::int32_t> {
      throw std::runtime_error("image processor failed");
    };
    EXPECT_THROW(run(prepareChatInput(request, scripted.container, false)), std::runtime_error);
    EXPECT_EQ(scripted.processor->received.size(), 1u);
  }
}
