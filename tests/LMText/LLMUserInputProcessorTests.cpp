/*
 * Checks how chat messages become prompt tokens, with and without a chat template. Each test
 * writes a small tokenizer folder, loads it, and runs a processor over it while collecting its
 * notices. With a template, messages, tools and extra values are rendered and then encoded. If the
 * folder has none, the string contents are joined and a notice is written on each call, whereas an
 * error raised inside a template reaches the caller.
 */
#include <LMText/LLMUserInputProcessor.hpp>

#include "TextTestSupport.hpp"

#include <LMCommon/input/Chat.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

using namespace LMText;
using namespace LMTextTesting;
using LMCommon::PlainValue;
using LMCommon::UserInput;

namespace {

// Each message as "<role>: <content>", the tool names, and the extra value
// "thinking" rendered as "think on" or "think off".
constexpr const char* processorTemplate =
    "{{ bos_token }}{% for m in messages %} {{ m.role }}: {{ m.content }}{% endfor %}"
    "{% if tools %}{% for t in tools %} tool: {{ t.function.name }}{% endfor %}{% endif %}"
    "{% if thinking is defined %} think {{ 'on' if thinking else 'off' }}{% endif %}";

// Members are destroyed in reverse order, so the folder on disk outlives the tokenizer and
// processor made from it.
struct Processor {
  ScratchFolder folder;
  std::shared_ptr<FolderTokenizer> tokenizer;
  std::vector<std::string> notices;
  std::unique_ptr<LLMUserInputProcessor> processor;

  explicit Processor(const std::optional<std::string>& processorTemplate) {
    folder.write("tokenizer.json", tinyTokenizerJSON());
    PlainValue config = {{"bos_token", "<s>"}};
    // Without a value the key is left out altogether, which is what makes the tokenizer report a
    // missing template.
    if (processorTemplate) config["chat_template"] = *processorTemplate;
    folder.write("tokenizer_config.json", config.dump());
    tokenizer = std::make_shared<FolderTokenizer>(folder.path());
    processor = std::make_unique<LLMUserInputProcessor>(tokenizer, LMCommon::ModelConfiguration(folder.path()),
                                                        std::make_shared<LMCommon::DefaultMessageGenerator>());
    // The callback holds this, so a Processor has to stay at the address where it was built.
    processor->writeNotice = [this](const std::string& line) { notices.push_back(line); };
  }
  std::vector<std::int64_t> prepare(const UserInput& input) { return ids(processor->prepare(input).text.tokens); }
};

TEST(LLMUserInputProcessor, RendersMessagesToolsAndExtraValuesThroughTheTemplate) {
  Processor p(processorTemplate);
  // The template reads t.function.name, so the name has to sit inside the nested function object.
  PlainValue tool = {{"type", "function"}, {"function", {{"name", "weather"}}}};
  auto input =
      UserInput::fromChat({LMCommon::Chat::Message::system("be brief"), LMCommon::Chat::Message::user("hello")}, {},
                          std::vector<PlainValue>{tool}, PlainValue{{"thinking", false}});
  // "<s> system: be brief user: hello tool: weather think off", encoded
  // without a second "<s>".
  EXPECT_EQ(p.prepare(input), (std::vector<std::int64_t>{0, 5, 8, 9, 6, 3, 7, 13, 10, 12}));
  auto tokens = p.processor->prepare(input).text;
  EXPECT_FALSE(tokens.mask.has_value());
  EXPECT_TRUE(p.notices.empty());
}

TEST(LLMUserInputProcessor, WithoutATemplateJoinsTheStringContentsWithBlankLines) {
  struct Case {
    const char* name;
    std::vector<PlainValue> messages;
    std::vector<std::int64_t> expected;
  };
  // Roles are not written, and the blank line between contents adds no id, so "be brief" and
  // "hello" give 8, 9, 3 after the leading 0. A content list is skipped whole, even its text part
  // "x". With nothing to join, the result is still the leading 0, not an empty prompt.
  const std::vector<Case> cases = {
      {"one text", {{{"role", "user"}, {"content", "hello world"}}}, {0, 3, 4}},
      {"system then user",
       {{{"role", "system"}, {"content", "be brief"}}, {{"role", "user"}, {"content", "hello"}}},
       {0, 8, 9, 3}},
      {"content parts and a message without content left out",
       {{{"role", "user"}, {"content", PlainValue::array({{{"type", "image"}}, {{"type", "text"}, {"text", "x"}}})}},
        {{"role", "assistant"}},
        {{"role", "user"}, {"content", "world"}}},
       {0, 4}},
      {"no string content at all", {{{"role", "user"}, {"content", PlainValue::array()}}}, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Processor for each case, so that exactly one notice is expected every time.
    Processor p(std::nullopt);
    // The tool and the thinking value are passed on purpose: without a template they must leave no
    // trace in the tokens.
    EXPECT_EQ(p.prepare(UserInput::fromMessages(c.messages, {}, {}, {}, std::vector<PlainValue>{{{"name", "t"}}},
                                                PlainValue{{"thinking", true}})),
              c.expected);
    EXPECT_EQ(p.notices, std::vector<std::string>{LLMUserInputProcessor::missingTemplateNotice});
  }
}

TEST(LLMUserInputProcessor, TheJoinedTextIsWhatEncodingThatTextGives) {
  Processor p(std::nullopt);
  UserInput input = UserInput::fromMessages(
      {{{"role", "system"}, {"content", "be brief"}}, {{"role", "user"}, {"content", "hello"}}});
  const auto expected = p.tokenizer->encode("be brief\n\nhello");
  EXPECT_EQ(p.prepare(input), std::vector<std::int64_t>(expected.begin(), expected.end()));
  p.prepare(input);
  EXPECT_EQ(p.notices.size(), 2u);  // written on every call
}

TEST(LLMUserInputProcessor, OtherTemplateErrorsPassThroughWithoutTheNotice) {
  Processor p("{{ raise_exception('no system role') }}");
  // Only a missing template leads to joined text; a template that raises must surface its own
  // message, or a refused conversation would silently turn into a different prompt.
  EXPECT_THAT([&] { p.prepare(UserInput("hello")); },
              testing::ThrowsMessage<std::exception>(testing::HasSubstr("no system role")));
  EXPECT_TRUE(p.notices.empty());
}

}  // namespace
