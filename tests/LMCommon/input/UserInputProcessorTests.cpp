#include <LMCommon/input/MessageGeneratorUserInputProcessor.hpp>
#include <LMCommon/runtime/RuntimeLog.hpp>
#include <LMCommon/input/StandInUserInputProcessor.hpp>

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace userinputprocessortest {

using namespace LMCommon;
using Message = Chat::Message;

namespace {

// Keeps the last input it was given and answers with a fixed token list, or
// fails when told to.
class RecordingProcessor : public UserInputProcessor {
 public:
  // Stays empty until prepare runs, which is how the tests tell that a refusal came before the
  // inner processor.
  std::optional<UserInput> received;
  bool fail = false;
  LMInput prepare(const UserInput& input) override {
    received = input;
    // Thrown after the input is recorded, and of a type unrelated to UserInputError so that any
    // wrapping on the way out would show.
    if (fail) throw std::domain_error("the template has no tool role");
    return LMInput(arrays::Array(std::vector<std::int32_t>{1, 2, 3}));
  }
};

// Tags every message so that the test can tell this generator's output.
class TaggingGenerator : public DefaultMessageGenerator {
 public:
  using DefaultMessageGenerator::generate;
  // Overriding one overload hides the others of the base class, which is why the using declaration
  // brings them back. Prompts are rendered one message at a time through this virtual call, so the
  // tag reaches generated chats.
  PlainValue generate(const Message& message) const override {
    PlainValue map = DefaultMessageGenerator::generate(message);
    map["tagged"] = true;
    return map;
  }
};

// One token per byte; "<image>" is a special token.
class SpecialImageTokenizer : public Tokenizer {
 public:
  // Special tokens are matched before single bytes: "a<image>b" becomes 97, 1000, 98. The flag for
  // adding special tokens has no effect.
  std::vector<TokenID> encode(const std::string& text, bool) const override {
    std::vector<TokenID> ids;
    for (std::size_t i = 0; i < text.size();) {
      // compare shortens its range at the end of the text, so a tail of fewer than 7 bytes simply
      // does not match.
      if (text.compare(i, 7, "<image>") == 0) {
        ids.push_back(1000);
        i += 7;
      } else {
        // Without the unsigned cast, bytes above 127 could turn into negative ids where char is
        // signed.
        ids.push_back(static_cast<unsigned char>(text[i++]));
      }
    }
    return ids;
  }
  std::string decode(const std::vector<TokenID>& ids, bool skipSpecialTokens) const override {
    std::string out;
    for (auto id : ids) {
      if (id != 1000)
        out += static_cast<char>(id);
      else if (!skipSpecialTokens)
        out += "<image>";
    }
    return out;
  }
  std::optional<TokenID> convertTokenToId(const std::string& token) const override {
    return token == "<image>" ? std::optional<TokenID>(1000) : std::nullopt;
  }
  std::optional<std::string> convertIdToToken(TokenID id) const override {
    if (id == 1000) return "<image>";
    return std::string(1, static_cast<char>(id));
  }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<TokenID> applyChatTemplate(const PlainValue&, const std::optional<PlainValue>&,
                                         const std::optional<PlainValue>&) const override {
    throw TokenizerError::missingChatTemplate();
  }
};

struct ProcessorLog {
  std::vector<LogRecord> records;
  LogSink previous;
  ProcessorLog() {
    // The sink holds a pointer to this object, so the object must stay in place until its
    // destructor puts the previous sink back.
    previous = setRuntimeLogSink([this](const LogRecord& r) { records.push_back(r); });
  }
  ~ProcessorLog() { setRuntimeLogSink(previous); }
};

// The files need not exist: the inputs that use them are refused before any picture is loaded.
UserInput::Image picture(const std::string& name, std::optional<std::string> label = std::nullopt) {
  return UserInput::Image::url("/pictures/" + name + ".png", std::move(label));
}

}  // namespace

TEST(MessageGeneratorUserInputProcessor, EveryPromptReachesTheInnerProcessorAsMessages) {
  auto inner = std::make_shared<RecordingProcessor>();
  MessageGeneratorUserInputProcessor processor(inner, std::make_shared<TaggingGenerator>());

  UserInput text("Describe the weather");
  text.additionalContext = PlainValue{{"enable_thinking", false}};
  const LMInput prepared = processor.prepare(text);
  EXPECT_EQ(prepared.text.tokens.toVector<std::int64_t>(), (std::vector<std::int64_t>{1, 2, 3}));
  ASSERT_TRUE(inner->received);
  // The pointer is null when the prompt has another form, so this also proves that the text was
  // turned into messages.
  const auto* messages = inner->received->prompt().messagesValue();
  ASSERT_NE(messages, nullptr);
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0]["role"], "user");
  EXPECT_EQ((*messages)[0]["content"], "Describe the weather");
  // Only the generator passed to the constructor adds this key.
  EXPECT_EQ((*messages)[0]["tagged"], true);
  EXPECT_EQ(inner->received->additionalContext, text.additionalContext);

  // Ready-made maps pass through in order, untouched by the generator.
  const std::vector<PlainValue> maps{PlainValue{{"role", "system"}, {"content", "be brief"}},
                                     PlainValue{{"role", "user"}, {"content", "hi"}}};
  processor.prepare(UserInput::fromMessages(maps));
  ASSERT_NE(inner->received->prompt().messagesValue(), nullptr);
  // Equality with the original maps also shows that no "tagged" key was added.
  EXPECT_EQ(*inner->received->prompt().messagesValue(), maps);
}

// Media cannot be prepared yet: every input that carries any is refused
// before the inner processor sees it, whatever form its prompt has.
TEST(MessageGeneratorUserInputProcessor, InputsWithMediaAreRefused) {
  const auto clip = UserInput::Audio::url("/sounds/bell.wav");
  const auto film = UserInput::Video::url("/films/walk.mp4");
  const struct {
    const char* name;
    UserInput input;
  } cases[] = {
      {"picture with a text prompt", UserInput("what is this?", {picture("a")})},
      {"video", UserInput("what happens?", {}, {film})},
      {"audio", UserInput("who speaks?", {}, {}, {clip})},
      {"picture with ready-made messages",
       UserInput::fromMessages({PlainValue{{"role", "user"}, {"content", "hi"}}}, {picture("a")})},
      {"picture inside a chat message", UserInput::fromChat({Message::user("look", {picture("b", "garden")})})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh inner processor for each case keeps an earlier recording from hiding a failure.
    auto inner = std::make_shared<RecordingProcessor>();
    MessageGeneratorUserInputProcessor processor(inner, std::make_shared<DefaultMessageGenerator>());
    try {
      processor.prepare(c.input);
      FAIL() << "expected a refusal";
    } catch (const UserInputError& error) {
      EXPECT_EQ(error.kind(), UserInputError::Kind::notImplemented);
      EXPECT_EQ(error.errorDescription(),
                "This functionality is not implemented: images, video and audio in the input cannot be read yet.");
    }
    EXPECT_FALSE(inner->received);
  }

  // The same chat without its picture goes through.
  auto inner = std::make_shared<RecordingProcessor>();
  MessageGeneratorUserInputProcessor processor(inner, std::make_shared<DefaultMessageGenerator>());
  // Same prompt form and text as the last case, so the picture alone caused that refusal.
  processor.prepare(UserInput::fromChat({Message::user("look")}));
  EXPECT_TRUE(inner->received);
}

// The label check still runs first: a label the tokenizer reads as special
// tokens is reported (once) only by a processor that has a tokenizer.
TEST(MessageGeneratorUserInputProcessor, SpecialTokenLabelsAreCheckedOnlyWithATokenizer) {
  // Only the first label encodes to a special token; "garden" comes out as plain bytes. Both
  // pictures still make the input one that is refused.
  const auto chat = UserInput::fromChat({Message::user("look", {picture("a", "<image>"), picture("b", "garden")})});
  auto inner = std::make_shared<RecordingProcessor>();
  auto generator = std::make_shared<DefaultMessageGenerator>();

  ProcessorLog log;
  MessageGeneratorUserInputProcessor withTokenizer(inner, generator, std::make_shared<SpecialImageTokenizer>());
  EXPECT_THROW(withTokenizer.prepare(chat), UserInputError);
  // One record for two labels: the check reported "<image>" and passed over "garden", before the
  // media refusal was thrown.
  EXPECT_EQ(log.records.size(), 1u);

  MessageGeneratorUserInputProcessor withoutTokenizer(inner, generator);
  EXPECT_THROW(withoutTokenizer.prepare(chat), UserInputError);
  // The count has not grown, so the second processor refused the input without checking labels.
  EXPECT_EQ(log.records.size(), 1u);
}

TEST(MessageGeneratorUserInputProcessor, InnerErrorsPassUnchanged) {
  auto inner = std::make_shared<RecordingProcessor>();
  inner->fail = true;
  MessageGeneratorUserInputProcessor processor(inner, std::make_shared<DefaultMessageGenerator>());
  // Catching the exact type and comparing the text shows that the error was neither wrapped nor
  // reworded; any other exception would escape and fail the test.
  try {
    processor.prepare(UserInput("hi"));
    FAIL() << "expected the inner processor's error";
  } catch (const std::domain_error& error) {
    EXPECT_STREQ(error.what(), "the template has no tool role");
  }
}

TEST(StandInUserInputProcessor, RefusesEveryInput) {
  StandInUserInputProcessor processor;
  // An empty text and one with a picture get the same answer, so the refusal does not depend on
  // content.
  for (const auto& input : {UserInput(""), UserInput("hello", {picture("a")})}) {
    try {
      processor.prepare(input);
      FAIL() << "expected a refusal";
    } catch (const UserInputError& error) {
      EXPECT_EQ(error.kind(), UserInputError::Kind::notImplemented);
      EXPECT_EQ(error.errorDescription(), "This functionality is not implemented.");
    }
  }
}

}  // namespace userinputprocessortest
