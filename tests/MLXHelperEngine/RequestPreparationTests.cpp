// Chat and completion requests prepared by a loaded backend: the prompt
// through the model's chat template, the reply's budget against the context,
// sampling defaults, stop strings, reasoning priming, the share of the prompt
// the disk cache may keep, and the refusals with their texts.
#include <MLXHelperEngine/MLXBackend.hpp>

#include <MLXHelperCore/RequestError.hpp>

#include "EngineTestSupport.hpp"
#include "support/PictureFiles.hpp"

#include <gtest/gtest.h>

using namespace EngineTesting;
using namespace MLXHelperEngine;
using MLXHelperCore::ChatCompletionRequest;
using MLXHelperCore::CompletionRequest;
using MLXHelperCore::JSON;
using MLXHelperCore::RequestError;
using MLXHelperCore::RequestMessage;
using Role = MLXHelperCore::RequestMessage::Role;
using TestSupport::TempDirectory;
namespace fs = std::filesystem;

namespace {

// Token ids of the test vocabulary.
constexpr std::int64_t bos = 0, unknown = 2, hello = 3, world = 4, userTag = 5, assistantTag = 6, think = 7,
                       endThink = 8;

// Sets only role and text. Pictures, tool calls and call ids are added by the tests that need
// them.
RequestMessage requestMessage(Role role, std::string content) {
  RequestMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

// The other settings are left at their defaults, so a test sees the backend's own choice wherever
// it does not set a value.
ChatCompletionRequest chat(std::vector<RequestMessage> messages) {
  ChatCompletionRequest request;
  request.messages = std::move(messages);
  return request;
}

// Loads real backends from small model folders written for each test. Options describe the folder
// and the load request; load() turns them into a backend and requestErrorText() turns a refusal
// into text to compare.
class RequestPreparation : public ::testing::Test {
 protected:
  // The context is long enough by default that the short prompts here do not run into it. Tests of
  // the budget set their own.
  struct Options {
    FolderContents contents;
    std::int64_t contextLength = 2048;
    bool diskCache = false;
    bool vision = false;
  };

  // Takes the options by value because a vision model changes the folder contents; the caller can
  // use its own copy again. The counter gives each load a new folder, so backends loaded in one
  // test share neither model files nor disk cache.
  std::shared_ptr<MLXBackend> load(Options options) {
    const fs::path folder = dir.path() / ("model" + std::to_string(++folders));
    if (options.vision) options.contents.modelType = "tiny_vision";
    makeModelFolder(folder, options.contents);
    // The file goes into the model folder, so it can be written only after makeModelFolder. The
    // model type has to be set before that call.
    if (options.vision) write(folder / "preprocessor_config.json", "{}");
    MLXHelperCore::ModelLoadRequest request;
    request.modelDirectory = folder;
    request.contextLength = options.contextLength;
    request.modelID = "tiny";
    // Without a store in the request the backend has no disk cache, and prepared requests then
    // carry no shared prefix length.
    if (options.diskCache) request.promptCacheStore = MLXHelperCore::PromptCacheStore(folder / "cache", 1 << 20);
    return run(MLXBackend::load(request, frameworks.families(), [](std::string_view) {}));
  }
  std::shared_ptr<MLXBackend> load() { return load(Options{}); }

  // Returns a fixed text when nothing is thrown, so a missing refusal shows up as a failed
  // comparison. An exception of another type is not caught here and fails the test.
  static std::string requestErrorText(const std::function<void()>& action) {
    try {
      action();
    } catch (const RequestError& error) {
      return error.message();
    }
    return "no RequestError";
  }

  // Declared before frameworks and so destroyed after it, which keeps the folders until the
  // frameworks are gone.
  TempDirectory dir;
  int folders = 0;
  TestFrameworks frameworks;
};

}  // namespace

// One request with most settings in use, to show where each ends up in the prepared record. The
// settings not given must stay unset there.
TEST_F(RequestPreparation, TheConversationBecomesTokensThroughTheChatTemplate) {
  auto backend = load();
  auto request = chat({requestMessage(Role::developer, "hello"), requestMessage(Role::user, "hello world")});
  request.stop = std::vector<std::string>{"world", "\n\n"};
  request.sampling.topK = 40;
  request.sampling.seed = 9;
  request.returnProgress = true;
  request.tools = std::vector<JSON>{JSON(JSON::Object{{"type", JSON("function")}})};
  request.chatTemplateKwargs = std::map<std::string, JSON>{{"flag", JSON(true)}};

  const MLXPrepared prepared = run(backend->prepareChat(request));
  // "system: hello user: hello world ": the developer turn reaches the
  // template as a system turn, whose tag is not in the vocabulary.
  EXPECT_EQ(prepared.promptTokens, (std::vector<std::int64_t>{unknown, hello, userTag, hello, world}));
  // Stop strings are passed on in order and unchanged, including the one made only of line breaks.
  EXPECT_EQ(prepared.stops, (std::vector<std::string>{"world", "\n\n"}));
  EXPECT_EQ(prepared.sampling, request.sampling);
  EXPECT_TRUE(prepared.reportsProgress);
  EXPECT_TRUE(prepared.splitsReasoning);
  // Tools and template arguments arrive as JSON and are handed on as PlainValue, the form the
  // template side takes.
  EXPECT_EQ(prepared.tools, std::vector<LMCommon::ToolDeclaration>{LMCommon::PlainValue({{"type", "function"}})});
  EXPECT_EQ(prepared.templateContext, LMCommon::PlainValue({{"flag", true}}));
  EXPECT_FALSE(prepared.imageMessages);
  EXPECT_FALSE(prepared.grammar);
  EXPECT_FALSE(prepared.constraint);
  // The conversation does open with a system part, but this backend was loaded without a disk
  // cache, so no prefix is worked out.
  EXPECT_FALSE(prepared.sharedPrefixLength);

  // The interface's form gives the same record.
  auto viaInterface = std::dynamic_pointer_cast<const MLXPrepared>(backend->prepare(request));
  ASSERT_TRUE(viaInterface);
  EXPECT_EQ(viaInterface->promptTokens, prepared.promptTokens);
}

// Left out, temperature and top-p become 0.8 and 0.95 for chat and completions alike.
TEST_F(RequestPreparation, SamplingDefaultsAndNarrowedSettings) {
  auto backend = load();
  auto request = chat({requestMessage(Role::user, "hello")});
  const MLXPrepared defaults = run(backend->prepareChat(request));
  EXPECT_EQ(defaults.temperature, 0.8f);
  EXPECT_EQ(defaults.topP, 0.95f);
  EXPECT_TRUE(defaults.stops.empty());
  EXPECT_FALSE(defaults.reportsProgress);

  // Zero is a real choice and must not be taken for a missing value. The request holds doubles and
  // the record floats, so 0.1 has to arrive as exactly 0.1f.
  request.temperature = 0.0;
  request.topP = 0.1;
  const MLXPrepared chosen = run(backend->prepareChat(request));
  EXPECT_EQ(chosen.temperature, 0.0f);
  EXPECT_EQ(chosen.topP, 0.1f);

  CompletionRequest completion;
  completion.prompt = "hello";
  const MLXPrepared plain = run(backend->prepareCompletion(completion));
  EXPECT_EQ(plain.temperature, 0.8f);
  EXPECT_EQ(plain.topP, 0.95f);
}

// The context belongs to the load and not to the request, so every case loads its own backend.
TEST_F(RequestPreparation, TheReplyBudgetIsWhatTheContextLeaves) {
  // The chat prompt "user: hello world " is 3 tokens; the completion
  // prompt "hello world" is 3 with the tokenizer's "<s>".
  struct Case {
    std::int64_t context;
    std::optional<std::int64_t> maxTokens;
    std::int64_t chatBudget;
    std::int64_t completionBudget;
  };
  // The room is the context less the 3 prompt tokens: 103 leaves 100, so a wish for 50 is granted
  // and one for 500 is cut to 100. Without a wish a chat takes all the room, 1000 of 1003, while a
  // completion takes at most 256. A context of 4 leaves 1.
  const std::vector<Case> cases = {
      {103, std::nullopt, 100, 100}, {1003, std::nullopt, 1000, 256}, {103, 50, 50, 50},
      {103, 500, 100, 100},          {4, std::nullopt, 1, 1},         {4, 5, 1, 1},
  };
  for (const auto& c : cases) {
    // Prints -1 where no maximum was asked for; the request itself stays without one.
    SCOPED_TRACE(testing::Message() << "context " << c.context << " max " << c.maxTokens.value_or(-1));
    Options options;
    options.contextLength = c.context;
    auto backend = load(options);
    auto request = chat({requestMessage(Role::user, "hello world")});
    request.maxTokens = c.maxTokens;
    const MLXPrepared prepared = run(backend->prepareChat(request));
    // The expected budgets count on a 3-token prompt, so a different length stops the test here
    // instead of giving misleading numbers.
    ASSERT_EQ(prepared.promptTokens.size(), 3u);
    EXPECT_EQ(prepared.maxTokens, c.chatBudget);

    CompletionRequest completion;
    completion.prompt = "hello world";
    completion.maxTokens = c.maxTokens;
    const MLXPrepared plain = run(backend->prepareCompletion(completion));
    EXPECT_EQ(plain.promptTokens, (std::vector<std::int64_t>{bos, hello, world}));
    EXPECT_EQ(plain.maxTokens, c.completionBudget);
  }
}

// A context of 3 is used up by the 3 prompt tokens, with none left for a reply. One more is
// enough, as the cases with a context of 4 above show.
TEST_F(RequestPreparation, APromptThatFillsTheContextIsRefusedWithItsNumbers) {
  Options options;
  options.contextLength = 3;
  auto backend = load(options);
  const std::string expected =
      "the request exceeds the available context size, try increasing it (prompt tokens: 3, context: 3)";
  try {
    run(backend->prepareChat(chat({requestMessage(Role::user, "hello world")})));
    FAIL() << "prepared";
  } catch (const RequestError& error) {
    // The numbers are kept as fields besides the text, so a caller can read them without parsing
    // the message.
    EXPECT_EQ(error.kind(), RequestError::Kind::contextExceeded);
    EXPECT_EQ(error.promptTokens(), 3);
    EXPECT_EQ(error.context(), 3);
    EXPECT_EQ(error.message(), expected);
  }
  // The completion prompt reaches the same 3 tokens in another way: two words and the start token.
  CompletionRequest completion;
  completion.prompt = "hello world";
  EXPECT_EQ(requestErrorText([&] { run(backend->prepareCompletion(completion)); }), expected);
}

TEST_F(RequestPreparation, ACompletionPromptWithoutTokensIsRefused) {
  Options options;
  // With the start token added, even an empty prompt would have one token and would pass, so the
  // tokenizer is told not to add it.
  options.contents.addsBOS = false;
  auto backend = load(options);
  CompletionRequest completion;
  EXPECT_EQ(requestErrorText([&] { run(backend->prepareCompletion(completion)); }), "prompt must not be empty");

  // The same object with a prompt is accepted, and the tokens are now just the word. A completion
  // does not go through the chat template, so its tools, template context, reasoning and shared
  // prefix stay unset or false.
  completion.prompt = "world";
  completion.stop = std::vector<std::string>{"."};
  const MLXPrepared plain = run(backend->prepareCompletion(completion));
  EXPECT_EQ(plain.promptTokens, std::vector<std::int64_t>{world});
  EXPECT_EQ(plain.stops, std::vector<std::string>{"."});
  EXPECT_FALSE(plain.splitsReasoning);
  EXPECT_FALSE(plain.primedInsideReasoning);
  EXPECT_FALSE(plain.sharedPrefixLength);
  EXPECT_FALSE(plain.tools);
  EXPECT_FALSE(plain.templateContext);
}

// If the prompt already opens a reasoning block, the reply starts inside it without an opening tag
// of its own, and the record has to say so.
TEST_F(RequestPreparation, APromptEndingInAnOpenReasoningBlockIsPrimed) {
  struct Case {
    std::string ending;
    bool primed;
  };
  // An opening tag counts with or without a line break after it. A block closed again in the
  // prompt does not, and neither does a prompt without tags.
  const std::vector<Case> cases = {
      {"assistant: <think>\n", true},
      {"assistant: <think>", true},
      {"assistant: <think> hello </think>", false},
      {"assistant:", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    Options options;
    options.contents.thinkTags = true;
    // The ending stands after the loop, so it closes the rendered prompt whatever the messages
    // are.
    options.contents.chatTemplate = "{% for m in messages %}{{ m.role }}: {{ m.content }} {% endfor %}" + c.ending;
    auto backend = load(options);
    const MLXPrepared prepared = run(backend->prepareChat(chat({requestMessage(Role::user, "hello")})));
    EXPECT_EQ(prepared.primedInsideReasoning, c.primed);
  }

  // Only the last 32 tokens are read: an opening further back does not count.
  Options options;
  options.contents.thinkTags = true;
  options.contents.chatTemplate = "<think> {% for m in messages %}{{ m.content }} {% endfor %}";
  auto backend = load(options);
  std::string words = "hello";
  // One opening tag, one "hello" and 30 times "world" make 32 tokens, so the tag is the first
  // token still read.
  for (int i = 0; i < 30; ++i) words += " world";
  const MLXPrepared within = run(backend->prepareChat(chat({requestMessage(Role::user, words)})));
  ASSERT_EQ(within.promptTokens.size(), 32u);
  EXPECT_EQ(within.promptTokens.front(), think);
  EXPECT_TRUE(within.primedInsideReasoning);
  // One more word makes 33 tokens and pushes the opening tag just out of the part that is read,
  // although the block is still open.
  const MLXPrepared beyond = run(backend->prepareChat(chat({requestMessage(Role::user, words + " world")})));
  EXPECT_FALSE(beyond.primedInsideReasoning);
}

TEST_F(RequestPreparation, JSONOutputGetsTheModelsGrammarOnceAndAConstraintPerRequest) {
  auto backend = load();
  auto request = chat({requestMessage(Role::user, "hello")});
  request.responseFormat = MLXHelperCore::ResponseFormat{};
  // A response format left at its default kind asks for no JSON, so neither grammar nor constraint
  // is made.
  const MLXPrepared text = run(backend->prepareChat(request));
  EXPECT_FALSE(text.grammar);
  EXPECT_FALSE(text.constraint);

  request.responseFormat->kind = MLXHelperCore::ResponseFormat::Kind::jsonObject;
  const MLXPrepared first = run(backend->prepareChat(request));
  const MLXPrepared second = run(backend->prepareChat(request));
  ASSERT_TRUE(first.grammar && first.constraint && second.constraint);
  // Both requests get the same grammar, so it is made once for the loaded model. The constraints
  // must be different objects, or two requests would share one.
  EXPECT_EQ(first.grammar, second.grammar);
  EXPECT_NE(first.constraint, second.constraint);

  request.responseFormat->kind = MLXHelperCore::ResponseFormat::Kind::jsonSchema;
  // The schema is a JSON string here, not an object. It is refused while the request is prepared,
  // before any reply is generated.
  request.responseFormat->schema = JSON(std::string("not an object"));
  try {
    run(backend->prepareChat(request));
    FAIL() << "prepared";
  } catch (const RequestError& error) {
    EXPECT_STREQ(error.what(), "Invalid JSON schema in response_format: the schema must be a JSON object");
  }
}

// The prefix is found by rendering the leading system messages alone and counting how many tokens
// agree with the whole prompt from the start. The length is reported even when it is as short as
// 3; the threshold for saving is applied later, by savePromptPrefix.
TEST_F(RequestPreparation, TheSharedPrefixIsWhereTheSystemPartAloneStopsMatching) {
  const std::string plainTemplate = "{% for m in messages %}{{ m.role }}: {{ m.content }} {% endfor %}";
  struct Case {
    std::string name;
    std::string chatTemplate;
    std::optional<std::int64_t> expected;
  };
  // With "world" at the end of the template, the system part alone gives 4 tokens: unknown, hello,
  // world, world. The whole prompt has the user tag in fourth place, so 3 agree. In the last case
  // a single message makes the template raise; the request is still prepared, just without a
  // prefix.
  const std::vector<Case> cases = {
      // "system: hello world " then "user: hello ".
      {"system part renders as the start", plainTemplate, 3},
      // The system-only rendering ends in "world" where the whole one goes on with "user:".
      {"system part ends differently", plainTemplate + "world", 3},
      {"system-only rendering refused",
       "{% if messages|length == 1 %}{{ raise_exception('alone') }}{% endif %}" + plainTemplate, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.diskCache = true;
    options.contents.chatTemplate = c.chatTemplate;
    auto backend = load(options);
    const MLXPrepared prepared = run(
        backend->prepareChat(chat({requestMessage(Role::system, "hello world"), requestMessage(Role::user, "hello")})));
    EXPECT_EQ(prepared.sharedPrefixLength, c.expected);
  }

  Options options;
  options.diskCache = true;
  auto backend = load(options);
  // Developer and system messages both belong to the leading part. The system message after the
  // user turn does not, because it is not at the start of the prompt.
  auto developerFirst = chat({requestMessage(Role::developer, "hello"), requestMessage(Role::system, "world"),
                              requestMessage(Role::user, "hello"), requestMessage(Role::system, "world")});
  // "system: hello system: world " ends before the first user turn.
  EXPECT_EQ(run(backend->prepareChat(developerFirst)).sharedPrefixLength, 4);

  // A request can opt out by itself, even though the backend has a store.
  auto noDiskCacheHeader = developerFirst;
  noDiskCacheHeader.usesDiskCache = false;
  EXPECT_FALSE(run(backend->prepareChat(noDiskCacheHeader)).sharedPrefixLength);
  // A conversation that opens with a user turn has no system part in front, so its later system
  // message gives no prefix.
  EXPECT_FALSE(
      run(backend->prepareChat(chat({requestMessage(Role::user, "hello"), requestMessage(Role::system, "world")})))
          .sharedPrefixLength);
  // The same conversation on a backend loaded without a store.
  EXPECT_FALSE(run(load()->prepareChat(developerFirst)).sharedPrefixLength);

  // The disk cache stays on in these options, so the missing prefix is not due to a missing store.
  // The picture is put on message 2, the user turn.
  options.vision = true;
  auto withPicture = developerFirst;
  withPicture.messages[2].images = {{TestSupport::pngFile(2, 2), "image/png"}};
  EXPECT_FALSE(run(load(options)->prepareChat(withPicture)).sharedPrefixLength);
}

// The bytes are no picture, yet a text model answers that it does not support images: that check
// comes before any decoding.
TEST_F(RequestPreparation, PicturesNeedAVisionModelAndTravelWithTheMessages) {
  auto user = requestMessage(Role::user, "hello");
  user.images = {{std::vector<std::uint8_t>{'n', 'o', 't'}, std::string("image/png")}};
  EXPECT_EQ(requestErrorText([&] { run(load()->prepareChat(chat({user}))); }),
            "This model does not support images. Choose a vision model or remove the image.");

  Options options;
  options.vision = true;
  auto backend = load(options);
  // On a vision model the same request gets as far as decoding and is refused there, during
  // preparation, with the declared type in the message.
  EXPECT_EQ(requestErrorText([&] { run(backend->prepareChat(chat({user}))); }),
            "image_url data could not be decoded as an image (image/png)");

  user.images = {{TestSupport::pngFile(4, 2), std::string("image/png")}};
  const auto request = chat({requestMessage(Role::system, "hello"), user});
  const MLXPrepared prepared = run(backend->prepareChat(request));
  // The whole conversation is kept, with the system message, and not just the turn that has the
  // picture.
  EXPECT_EQ(prepared.imageMessages, request.messages);
  // Without a picture the field stays unset even on a vision model.
  EXPECT_FALSE(run(backend->prepareChat(chat({requestMessage(Role::user, "hello")}))).imageMessages);
}

// The template raises for a turn with more than one call. The backend then splits the turn so that
// each call is followed by its own result, and renders again.
TEST_F(RequestPreparation, ATemplateThatRefusesSeveralCallsInOneTurnGetsThemOneByOne) {
  Options options;
  options.contents.chatTemplate =
      "{% for m in messages %}"
      "{% if m.tool_calls is defined and m.tool_calls|length > 1 %}{{ raise_exception('one call a turn') }}"
      "{% endif %}{{ m.role }}: {{ m.content }} {% endfor %}";
  auto backend = load(options);

  auto turn = requestMessage(Role::assistant, "hello");
  MLXHelperCore::RequestToolCall first, second;
  first.id = "a";
  first.function.name = "f";
  second.id = "b";
  second.function.name = "g";
  // The results are passed in the order b, a. They must be matched to the calls by id: with
  // matching by position, "hello" would come before "world" below.
  turn.toolCalls = std::vector{first, second};
  auto resultA = requestMessage(Role::tool, "world");
  resultA.toolCallID = "a";
  auto resultB = requestMessage(Role::tool, "hello");
  resultB.toolCallID = "b";

  const MLXPrepared prepared =
      run(backend->prepareChat(chat({requestMessage(Role::user, "hello"), turn, resultB, resultA})));
  // user, assistant (first call) "hello", its result "world", assistant
  // (second call) with no text, its result "hello".
  EXPECT_EQ(prepared.promptTokens, (std::vector<std::int64_t>{userTag, hello, assistantTag, hello, unknown, world,
                                                              assistantTag, unknown, hello}));

  // This template refuses every conversation, so splitting turns cannot help. The template's own
  // text is put at the end of the message.
  options.contents.chatTemplate = "{{ raise_exception('not today') }}";
  EXPECT_EQ(requestErrorText([&] { run(load(options)->prepareChat(chat({requestMessage(Role::user, "hello")}))); }),
            "The model's chat template refused this conversation: not today");
}
