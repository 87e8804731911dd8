/*
 * Pins down how user input is stored, described and rendered into message maps. A text given to
 * the constructor becomes a chat of one user message, chat prompts fill the input's own media
 * lists, and generators turn prompts into role and content maps. Image labels are followed along
 * two routes: into content parts, where marker characters keep them out, and past a tokenizer,
 * where special tokens do. CharacterTokenizer supplies such tokens, and a CapturedLog must be
 * alive before the calls whose warnings are counted.
 */
#include <LMCommon/input/MessageGenerator.hpp>
#include <LMCommon/runtime/RuntimeLog.hpp>
#include <LMCommon/loading/Tokenizer.hpp>
#include <LMCommon/input/UserInput.hpp>
#include <LMCommon/input/UserInputError.hpp>

#include <arrays/Creation.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <map>

using namespace LMCommon;
using Message = Chat::Message;
using Role = Message::Role;

namespace {

// Two calls with the same arguments give equal images, which the comparisons below rely on.
// Nothing here opens the path.
UserInput::Image image(const std::string& name, std::optional<std::string> label = std::nullopt) {
  return UserInput::Image::url("/pictures/" + name + ".png", std::move(label));
}

// A missing label shows as "-", so one comparison covers both the labels and the images that have
// none.
std::vector<std::string> labelsOf(const std::vector<UserInput::Image>& images) {
  std::vector<std::string> out;
  for (const auto& i : images) out.push_back(i.label.value_or("-"));
  return out;
}

// Collects the runtime's log records while alive.
struct CapturedLog {
  std::vector<LogRecord> records;
  CapturedLog() {
    // The sink refers to this object, so it must not be moved or copied while records are being
    // collected.
    setRuntimeLogSink([this](const LogRecord& r) { records.push_back(r); });
  }
  // Installs an empty sink instead of restoring an earlier one, so two of these must not overlap.
  ~CapturedLog() { setRuntimeLogSink({}); }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.message);
    return out;
  }
};

// One token per byte, except the special tokens, which are whole.
class CharacterTokenizer : public Tokenizer {
 public:
  // encode takes the first entry that matches at a position. No token here is the beginning of
  // another, so the map's order cannot change the result.
  std::map<std::string, TokenID> specials{{"<image>", 1000}, {"<|pad|>", 1001}, {"<hidden>", 1002}};

  std::vector<TokenID> encode(const std::string& text, bool) const override {
    std::vector<TokenID> ids;
    for (std::size_t i = 0; i < text.size();) {
      bool matched = false;
      for (const auto& [token, id] : specials) {
        if (text.compare(i, token.size(), token) == 0) {
          ids.push_back(id);
          i += token.size();
          matched = true;
          break;
        }
      }
      // Advances by one byte where no special token matched, so the loop always ends; the cast
      // keeps bytes above 127 from becoming negative ids.
      if (!matched) ids.push_back(static_cast<unsigned char>(text[i++]));
    }
    return ids;
  }
  std::string decode(const std::vector<TokenID>& ids, bool skipSpecialTokens) const override {
    std::string out;
    for (auto id : ids) {
      if (id < 256) {
        out += static_cast<char>(id);
      } else if (!skipSpecialTokens) {
        // Ids outside both the byte range and the table add nothing to the text.
        for (const auto& [token, special] : specials)
          if (special == id) out += token;
      }
    }
    return out;
  }
  std::optional<TokenID> convertTokenToId(const std::string& token) const override {
    auto it = specials.find(token);
    return it == specials.end() ? std::nullopt : std::optional<TokenID>(it->second);
  }
  std::optional<std::string> convertIdToToken(TokenID id) const override {
    if (id < 256) return std::string(1, static_cast<char>(id));
    // decode still spells this token out; only the lookup by id fails. That forces the warning to
    // fall back on the number, as in "token 1002".
    if (id == 1002) return std::nullopt;  // a special token the vocabulary cannot name
    for (const auto& [token, special] : specials)
      if (special == id) return token;
    return std::nullopt;
  }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<TokenID> applyChatTemplate(const PlainValue&, const std::optional<PlainValue>&,
                                         const std::optional<PlainValue>&) const override {
    throw TokenizerError::missingChatTemplate();
  }
};

}  // namespace

TEST(UserInput, TextFormIsAChatOfOneUserMessageCarryingTheMedia) {
  UserInput input("Describe this", {image("cat")}, {UserInput::Video::url("/v.mp4")}, {},
                  std::vector<ToolDeclaration>{PlainValue{{"type", "function"}}},
                  PlainValue{{"enable_thinking", false}});
  const auto* chat = input.prompt().chatValue();
  ASSERT_TRUE(chat);
  ASSERT_EQ(chat->size(), 1u);
  // The media are held twice, in the message and in the input's own lists, so code that changes
  // one must keep the other in step.
  EXPECT_EQ(chat->front(), Message::user("Describe this", {image("cat")}, {UserInput::Video::url("/v.mp4")}));
  EXPECT_EQ(input.images, std::vector<UserInput::Image>{image("cat")});
  EXPECT_EQ(input.videos.size(), 1u);
  EXPECT_EQ(input.tools->size(), 1u);
  EXPECT_EQ((*input.additionalContext)["enable_thinking"], false);
  EXPECT_EQ(input.processing, UserInput::Processing{});
}

TEST(UserInput, ChatFormCollectsMediaInMessageOrderAndOnEveryChatPrompt) {
  auto input = UserInput::fromChat({Message::user("a", {image("1"), image("2")}), Message::assistant("b"),
                                    Message::user("c", {image("3")}, {}, {UserInput::Audio::url("/a.wav")})});
  // The order is by message, then by position within each message, so an image's index can be
  // matched to its place in the chat.
  EXPECT_EQ(input.images, (std::vector<UserInput::Image>{image("1"), image("2"), image("3")}));
  EXPECT_EQ(input.audios.size(), 1u);

  // A text prompt leaves the lists collected from the former chat in place.
  input.setPrompt(UserInput::Prompt::text("plain"));
  EXPECT_EQ(input.images.size(), 3u);
  // Writing the lists directly changes only them.
  input.images.pop_back();
  EXPECT_EQ(input.images.size(), 2u);
  // A chat prompt replaces the lists even when it has no media: the two images left above are
  // dropped, where a text prompt kept them.
  input.setPrompt(UserInput::Prompt::chat({Message::system("no media")}));
  EXPECT_TRUE(input.images.empty() && input.videos.empty() && input.audios.empty());
}

TEST(UserInput, PromptFormTakesPassedMediaOnlyForTextAndMessages) {
  auto x = image("x");
  // The passed image x is ignored, because a chat's messages are the one source of its media. The
  // text and messages forms have no such source and keep x.
  UserInput chat(UserInput::Prompt::chat({Message::user("m", {image("m")})}), {x}, {}, {});
  EXPECT_EQ(chat.images, std::vector<UserInput::Image>{image("m")});
  UserInput text(UserInput::Prompt::text("t"), {x}, {}, {});
  EXPECT_EQ(text.images, std::vector<UserInput::Image>{x});
  auto messages = UserInput::fromMessages({PlainValue{{"role", "user"}, {"content", "hi"}}}, {x});
  EXPECT_EQ(messages.images, std::vector<UserInput::Image>{x});
  EXPECT_EQ(messages.prompt().messagesValue()->size(), 1u);
}

TEST(UserInput, PromptDescriptions) {
  EXPECT_EQ(UserInput::Prompt::text("just text").description(), "just text");
  auto two = UserInput::Prompt::messages({PlainValue{{"role", "user"}}, PlainValue{{"role", "assistant"}}});
  // Messages are written as one JSON object a line, without a line break at the end.
  EXPECT_EQ(two.description(), "{\"role\":\"user\"}\n{\"role\":\"assistant\"}");
  EXPECT_EQ(UserInput::Prompt::chat({}).description(), "");
  // A chat description joins the contents alone; the roles are left out.
  EXPECT_EQ(UserInput::Prompt::chat({Message::system("s"), Message::user("u")}).description(), "s\nu");
}

TEST(UserInput, ProcessingDefaultsAndVideoSamplingViews) {
  UserInput::Processing p;
  EXPECT_FALSE(p.resize || p.video.sampling || p.minPixels || p.maxPixels);
  EXPECT_EQ(p.audio.sampleRate, 48000.0);
  EXPECT_EQ(p.audio.channels, 1);
  EXPECT_EQ(p.audio.audioFormat, AudioFormat::linearPCM);

  // Both views read one sampling setting that holds a single kind at a time. Setting a view to
  // nullopt clears the setting only if it holds that kind, while a number replaces whatever was
  // there, as 4 frames replaces 2 a second below.
  auto v = VideoProcessing::withTargetFrames(8);
  EXPECT_EQ(v.targetFrames(), 8);
  EXPECT_EQ(v.targetFramesPerSecond(), std::nullopt);
  v.setTargetFramesPerSecond(std::nullopt);  // another kind: kept
  EXPECT_EQ(v.targetFrames(), 8);
  v.setTargetFrames(std::nullopt);
  EXPECT_FALSE(v.sampling);
  v.setTargetFramesPerSecond(2.0);
  v.setTargetFrames(std::nullopt);
  EXPECT_EQ(v.targetFramesPerSecond(), 2.0);
  v.setTargetFrames(4);
  EXPECT_EQ(v, VideoProcessing::withTargetFrames(4));
  // Equality compares the rates as floating-point numbers, so a NaN setting differs even from
  // itself.
  EXPECT_NE(VideoProcessing::withTargetFramesPerSecond(NAN), VideoProcessing::withTargetFramesPerSecond(NAN));
  EXPECT_EQ(VideoProcessing{}, VideoProcessing{});
}

TEST(ChatMessage, RolesAndToolFields) {
  EXPECT_EQ(Chat::roleFromRawValue("assistant"), Role::assistant);
  EXPECT_EQ(Chat::roleFromRawValue("Assistant"), std::nullopt);
  EXPECT_EQ(Chat::rawValue(Role::tool), "tool");

  ToolCall withId{
      ToolCall::Function("search", {{"q", JSONValue("cats")},
                                    {"opts", JSONValue(JSONObject{{"n", JSONValue(2)}, {"x", JSONValue(1.5)}})}}),
      "call_1"};
  ToolCall withoutId{ToolCall::Function("noop", {}), std::nullopt};
  struct Case {
    Message message;
    // Parsed before the comparison, so its spacing is irrelevant. Optional keys appear only when
    // set: no list of calls means no tool_calls key, an empty list gives [], and a call without an
    // id has no id key. Images and videos leave no trace in the map, and a null argument is kept
    // as null.
    const char* dictionary;
  } cases[] = {
      {Message::toolResult("r"), R"({"role":"tool","content":"r"})"},
      {Message::toolResult("r", "call_1"), R"({"role":"tool","content":"r","tool_call_id":"call_1"})"},
      {Message::toolResult("r", std::nullopt, "search"), R"({"role":"tool","content":"r","name":"search"})"},
      {Message::assistant("a", {}, {}, std::vector<ToolCall>{}),
       R"({"role":"assistant","content":"a","tool_calls":[]})"},
      {Message::assistant("a"), R"({"role":"assistant","content":"a"})"},
      {Message::assistant("", {}, {}, std::vector<ToolCall>{withId, withoutId}),
       R"({"role":"assistant","content":"","tool_calls":[
           {"type":"function","function":{"name":"search","arguments":{"q":"cats","opts":{"n":2,"x":1.5}}},"id":"call_1"},
           {"type":"function","function":{"name":"noop","arguments":{}}}]})"},
      {Message::system("s", {image("i")}), R"({"role":"system","content":"s"})"},
      {Message::user("u", {image("i", "Plot"), image("j")}, {UserInput::Video::url("/v.mp4")}),
       R"({"role":"user","content":"u"})"},
      {Message::assistant("", {}, {},
                          std::vector<ToolCall>{ToolCall{ToolCall::Function("f", {{"v", JSONValue()}}), "c"}}),
       R"({"role":"assistant","content":"","tool_calls":[{"type":"function","function":{"name":"f","arguments":{"v":null}},"id":"c"}]})"},
  };
  DefaultMessageGenerator generator;
  for (const auto& c : cases) EXPECT_EQ(generator.generate(c.message), PlainValue::parse(c.dictionary)) << c.dictionary;
  EXPECT_FALSE(Message::toolResult("r").tool);
}

TEST(ChatMessage, MediaContentPartsByLayoutWithLabels) {
  CapturedLog log;
  // Three cases in one message: a usable label, a label with marker characters, and no label. The
  // second loses its label but keeps its image, so three image parts are expected with only one
  // label part.
  Message m = Message::user("text", {image("a", "Plot"), image("b", "a|b[c"), image("c")},
                            {UserInput::Video::url("/1.mp4"), UserInput::Video::url("/2.mp4")});
  const char* label = R"({"type":"text","text":"[Plot]"})";
  const char* img = R"({"type":"image"})";
  const char* vid = R"({"type":"video"})";
  const char* txt = R"({"type":"text","text":"text"})";
  auto list = [](std::vector<const char*> parts) {
    PlainValue out = PlainValue::array();
    for (auto p : parts) out.push_back(PlainValue::parse(p));
    return out;
  };
  EXPECT_EQ(m.mediaContentParts(MessageContentLayout::imagesThenVideosThenText),
            list({label, img, img, img, vid, vid, txt}));
  // This layout has no place for videos, so the two in the message are left out without an error.
  EXPECT_EQ(m.mediaContentParts(MessageContentLayout::imagesThenText), list({label, img, img, img, txt}));
  EXPECT_EQ(m.mediaContentParts(MessageContentLayout::textThenImages), list({txt, label, img, img, img}));
  // An empty text still produces its text part, so the content is never an empty list.
  EXPECT_EQ(Message::user("").mediaContentParts(MessageContentLayout::imagesThenText),
            list({R"({"type":"text","text":""})"}));

  // Each of the three calls on `m` warns once about the same label, since nothing remembers
  // earlier warnings; the call on the empty message adds none.
  ASSERT_EQ(log.records.size(), 3u);
  EXPECT_EQ(log.records[0].level, LogLevel::warning);
  EXPECT_EQ(log.records[0].category, "MessageContent");
  EXPECT_EQ(log.records[0].message,
            "Leaving an image name out of the prompt: it holds `|`, which vision models build their image "
            "placeholders from");
}

TEST(MessageGenerator, PromptFormsAndTheNoSystemRule) {
  DefaultMessageGenerator plain;
  NoSystemMessageGenerator noSystem;
  EXPECT_EQ(plain.generate(UserInput::Prompt::text("hi")),
            std::vector<PlainValue>{PlainValue::parse(R"({"role":"user","content":"hi"})")});

  std::vector<PlainValue> ready{PlainValue{{"role", "system"}, {"content", "s"}}, PlainValue{{"role", "user"}}};
  // Ready-made messages are returned as given, so the system message survives even in the
  // generator that drops it from chats.
  EXPECT_EQ(noSystem.generate(UserInput::Prompt::messages(ready)), ready);

  auto chat = UserInput::Prompt::chat({Message::system("s"), Message::user("u"), Message::assistant("a")});
  auto rendered = noSystem.generate(chat);
  ASSERT_EQ(rendered.size(), 2u);
  EXPECT_EQ(rendered[0]["role"], "user");
  EXPECT_EQ(rendered[1]["role"], "assistant");
  EXPECT_EQ(plain.generate(chat).size(), 3u);
  // The rule applies to whole chats only: a system message passed on its own is still rendered.
  EXPECT_EQ(noSystem.generate(Message::system("direct"))["role"], "system");
  EXPECT_TRUE(plain.generate(std::vector<Message>{}).empty());
  EXPECT_EQ(plain.generate(UserInput::fromChat({Message::user("x")})).size(), 1u);
}

TEST(UserInput, RemovingSpecialTokenLabels) {
  CharacterTokenizer tokenizer;
  CapturedLog log;
  // A text-form input is a chat too; a messages-form input never changes.
  auto messages = UserInput::fromMessages({PlainValue{{"role", "user"}}}, {image("a", "<image>")});
  EXPECT_EQ(messages.removingSpecialTokenLabels(tokenizer), messages);
  EXPECT_EQ(log.records.size(), 0u);

  auto ordinary = UserInput::fromChat({Message::user("u", {image("a", "chart"), image("b")})});
  // The labels "chart" and none at all are both acceptable, so the result equals the input in
  // full.
  EXPECT_EQ(ordinary.removingSpecialTokenLabels(tokenizer), ordinary);

  auto input = UserInput::fromChat({
      Message::user("u", {image("a", "x<image>y<image><|pad|><image>"), image("b", "fine")}),
      Message::user("v", {image("c", "<hidden>")}),
  });
  auto cleaned = input.removingSpecialTokenLabels(tokenizer);
  // The label is removed but the image stays, so the list keeps its length of 3. The input's list
  // and the chat's messages must change together, which the next check confirms for the first
  // message.
  EXPECT_EQ(labelsOf(cleaned.images), (std::vector<std::string>{"-", "fine", "-"}));
  EXPECT_EQ(labelsOf(cleaned.prompt().chatValue()->at(0).images), (std::vector<std::string>{"-", "fine"}));
  EXPECT_EQ(labelsOf(input.images)[0], "x<image>y<image><|pad|><image>");  // the original is untouched
  // One record for each label removed, although each image sits in two places. Names are listed in
  // order of first appearance without repeats: three "<image>" and one "<|pad|>" give two names.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "Leaving an image name out of the prompt, because this model's tokenizer reads it "
                                "as <image>, <|pad|>",
                                "Leaving an image name out of the prompt, because this model's tokenizer reads it "
                                "as token 1002",
                            }));
  // Text without special tokens gives no value at all, not an empty list.
  EXPECT_EQ(tokenizer.specialTokenNames("plain"), std::nullopt);
}

TEST(UserInputError, Descriptions) {
  // The texts are compared to the last character: three kinds end with a full stop, while
  // noAudioData ends with the bare path.
  struct Case {
    UserInputError error;
    UserInputError::Kind kind;
    const char* description;
  } cases[] = {
      {UserInputError::unableToLoad("/tmp/a b.png"), UserInputError::Kind::unableToLoad,
       "Unable to load image from URL: /tmp/a b.png."},
      {UserInputError::arrayError("array must have 3 dimensions: 2"), UserInputError::Kind::arrayError,
       "Error processing image array: array must have 3 dimensions: 2."},
      {UserInputError::noAudioData("/tmp/silent.mp4"), UserInputError::Kind::noAudioData,
       "No audio data in file: /tmp/silent.mp4"},
      {UserInputError::notImplemented(), UserInputError::Kind::notImplemented,
       "This functionality is not implemented."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.errorDescription(), c.description);
  }
}

TEST(UserInput, ArrayMediaAreSharedNotComparedByValue) {
  auto pixels = arrays::zeros({2, 2, 3});
  auto same = UserInput::Image::array(pixels, "p");
  EXPECT_EQ(same, UserInput::Image::array(pixels, "p"));
  // Both arrays hold the same zeros in the same shape; only the separate storage makes the images
  // unequal.
  EXPECT_NE(same, UserInput::Image::array(arrays::zeros({2, 2, 3}), "p"));
  auto input = UserInput::fromChat({Message::user("look", {same}, {}, {UserInput::Audio::array(pixels.flatten())})});
  // at() and std::get throw on an empty list or another kind of source, so a wrong result fails
  // the test instead of reading something invalid.
  const auto& held = std::get<MediaArray>(input.images.at(0).source).array;
  // Collecting media from the chat hands on the same buffer, so a large picture is not duplicated
  // on its way into the input's list.
  EXPECT_EQ(held.buffer(), pixels.buffer());
  EXPECT_EQ(input.audios.size(), 1u);
}
