// The PaliGemma processor through the tiny folder's own tokenizer: the
// prompt it builds from each prompt form, the picture's values, what it
// refuses per request, and the folders it refuses at load (a tokenizer that
// puts a token before the image tokens, too few channel values, sizes that
// do not match the model).
#include "PaliGemmaFixture.hpp"

#include <LMVision/VLMError.hpp>
#include <LMVision/families/paligemma/PaliGemmaProcessor.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <fstream>

using namespace LMVision;
using LMCommon::PlainValue;

namespace {

// Appends one RGBA quadruple per pixel, so the buffer ends up with 4 * side * side bytes: side 20
// gives 1600. Alpha is 255 whatever the grey value, so a black picture is just as opaque as a
// white one.
LMCommon::RGBAPixelBuffer paliSolid(std::int64_t side, std::uint8_t value) {
  LMCommon::RGBAPixelBuffer buffer{side, side, {}};
  for (std::int64_t i = 0; i < side * side; ++i) buffer.pixels.insert(buffer.pixels.end(), {value, value, value, 255});
  return buffer;
}

std::string paliRepeated(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text;
  return out;
}

// The cast makes the element type match the 64-bit integers the vector is read as, and the array
// is made contiguous before the read. The shape is lost on the way: a [1, L] batch comes back as a
// plain list of L ids.
std::vector<LMCommon::TokenID> paliIds(const arrays::Array& tokens) {
  const auto values = arrays::contiguous(arrays::astype(tokens, arrays::Dtype::Int64)).toVector<std::int64_t>();
  return {values.begin(), values.end()};
}

PlainValue paliReadJSON(const std::filesystem::path& path) {
  std::ifstream file(path);
  return PlainValue::parse(file);
}

// The stream is a temporary, so it is closed and flushed at the end of this statement. That
// matters because the loader opens the same file right afterwards.
void paliWriteJSON(const std::filesystem::path& path, const PlainValue& json) { std::ofstream(path) << json.dump(1); }

// The folder with one file's JSON changed, loaded as the helper loads it.
std::string paliLoadFailure(const std::string& file, const std::function<void(PlainValue&)>& change) {
  // The folder is written anew for each call, so the change made for one case cannot reach the
  // next.
  VisionTesting::ScratchFolder folder;
  tinymodel::writePaliGemmaFolder(folder.path(), VisionTesting::paliGemmaTextOptions(), {});
  PlainValue json = paliReadJSON(folder.path() / file);
  change(json);
  paliWriteJSON(folder.path() / file, json);
  auto loader = std::make_shared<LMTextTesting::FolderTokenizerLoader>();
  try {
    (void)VisionTesting::run(
        VLMModelFactory::shared()->_load(LMCommon::ResolvedModelConfiguration(folder.path()), loader));
  } catch (const LMCommon::ModelFactoryError& e) {
    // Factory errors are read through errorDescription() and all other standard exceptions through
    // what(). The specific handler stands first so that it gets the first pick.
    return e.errorDescription();
  } catch (const std::exception& e) {
    return e.what();
  }
  // None of the expected fragments occurs in this word, so a folder that is wrongly accepted fails
  // its case and shows "loaded" as the reason.
  return "loaded";
}

}  // namespace

TEST(PaliGemmaProcessor, ThePromptIsThePlaceholdersTheBeginningTheLastTextAndANewline) {
  VisionTesting::PaliGemmaFolder tiny;
  ASSERT_TRUE(tiny.context.processor);
  auto& processor = *tiny.context.processor;
  const auto& tokenizer = *tiny.context.tokenizer;
  const std::string head = paliRepeated("<image>", 16) + "<|begin_of_text|>";
  // The picture is 20 pixels a side while the model takes 16, so the shape check further down also
  // proves that it was resized.
  const LMCommon::UserInputImage picture = LMCommon::UserInputImage::pixels(paliSolid(20, 255));

  struct Case {
    const char* name;
    LMCommon::UserInput input;
    std::string text;
  };
  // These cases pin which text reaches the prompt. Plain text keeps its spaces as they are, of
  // several messages only the last one's content is used, list content contributes nothing but the
  // closing newline, and a video changes neither the prompt nor the output.
  std::vector<Case> cases = {
      {"a text", LMCommon::UserInput("  two  words ", {picture}), head + "  two  words \n"},
      {"message maps",
       LMCommon::UserInput::fromMessages({PlainValue{{"role", "system"}, {"content", "be brief"}},
                                          PlainValue{{"role", "user"}, {"content", "last one"}}},
                                         {picture}),
       head + "last one\n"},
      {"list content",
       LMCommon::UserInput::fromMessages(
           {PlainValue{{"role", "user"},
                       {"content", PlainValue::array({PlainValue{{"type", "text"}, {"text", "x"}}})}}},
           {picture}),
       head + "\n"},
      {"a picture and a video",
       LMCommon::UserInput("with video", {picture}, {LMCommon::UserInputVideo::url("/nonexistent/clip.mp4")}),
       head + "with video\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LMCommon::LMInput input = processor.prepare(c.input);
    const auto ids = paliIds(input.text.tokens);
    EXPECT_EQ(ids, tokenizer.encode(c.text, true));
    // Decoding back guards against a loss that the comparison of ids would miss: if the tokenizer
    // dropped a character, both id lists would lack it and still be equal.
    EXPECT_EQ(tokenizer.decode(ids, false), c.text);
    // Checks that each placeholder became exactly one image token. The text comparisons alone
    // would also pass if "<image>" were split into several ordinary tokens.
    for (std::size_t i = 0; i < 16; ++i) ASSERT_EQ(ids[i], tinymodel::paliGemmaImageTokenId());
    ASSERT_TRUE(input.text.mask);
    EXPECT_EQ(input.text.mask->dtype(), arrays::Dtype::Int8);
    EXPECT_EQ(input.text.mask->shape(), input.text.tokens.shape());
    // The mask has the shape of the tokens, so for a mask of zeros and ones a sum equal to the
    // number of ids means that no position is hidden. The sum is cast to 64 bits before it is
    // read.
    EXPECT_EQ(arrays::contiguous(arrays::astype(arrays::sum(*input.text.mask), arrays::Dtype::Int64))
                  .toVector<std::int64_t>()[0],
              static_cast<std::int64_t>(ids.size()));
    ASSERT_TRUE(input.image);
    EXPECT_EQ(input.image->pixels.shape(), (arrays::Shape{1, 3, 16, 16}));
    EXPECT_FALSE(input.video);
  }
}

TEST(PaliGemmaProcessor, WhiteBecomesOneAndBlackMinusOneAndTheModelRunsThePrompt) {
  VisionTesting::PaliGemmaFolder tiny;
  ASSERT_TRUE(tiny.context.processor);
  // The two ends of the byte range must land on the two ends of the normalised range. Because the
  // picture has a single colour, shrinking it from 40 to 16 pixels has no edges to blend, and
  // every value can be held to the same number.
  for (const auto& [value, expected] : std::vector<std::pair<std::uint8_t, float>>{{255, 1.0f}, {0, -1.0f}}) {
    SCOPED_TRACE(static_cast<int>(value));
    const auto input = tiny.context.processor->prepare(
        LMCommon::UserInput("hi", {LMCommon::UserInputImage::pixels(paliSolid(40, value))}));
    const auto pixels = arrays::contiguous(input.image->pixels).toVector<float>();
    for (float v : pixels) ASSERT_NEAR(v, expected, 1e-5);
    auto caches = tiny.model->newCache(nullptr);
    const auto result = tiny.model->prepare(input, caches, std::nullopt, LMCommon::PrefillParameters{});
    // The cache offset counts the positions the model has consumed. It must equal the full prompt
    // length, image tokens included, so a prefill that skips or repeats positions is caught here.
    EXPECT_EQ(caches[0]->offset(), input.text.tokens.dim(1));
  }
}

TEST(PaliGemmaProcessor, RequestsWithoutExactlyOnePictureAreRefused) {
  VisionTesting::PaliGemmaFolder tiny;
  ASSERT_TRUE(tiny.context.processor);
  const auto picture = LMCommon::UserInputImage::pixels(paliSolid(20, 100));
  // The second case passes the same picture twice: what counts is the number of entries, not
  // whether they differ.
  for (const auto& [images, text] : std::vector<std::pair<std::vector<LMCommon::UserInputImage>, std::string>>{
           {{}, "An image is required for this operation."},
           {{picture, picture}, "Only a single image is allowed for this operation."}}) {
    try {
      (void)tiny.context.processor->prepare(LMCommon::UserInput("hi", images));
      // Reached only if prepare() returns normally. An exception of another type leaves the test
      // body and is reported by GoogleTest as a failure as well.
      ADD_FAILURE() << "prepared";
    } catch (const VLMError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
}

TEST(PaliGemmaProcessor, FoldersTheProcessorCannotServeAreRefusedAtLoad) {
  struct Case {
    const char* name;
    std::string file;
    std::function<void(PlainValue&)> change;
    std::string text;
  };
  // Each case changes one field of a folder that is otherwise left as written, so the refusal can
  // be tied to that field. The text is a fragment to search for, not the whole message.
  const std::vector<Case> cases = {
      {"a tokenizer that adds its beginning token", "tokenizer_config.json",
       [](PlainValue& j) { j["add_bos_token"] = true; }, "does not start with its 16 image tokens"},
      {"two mean values", "preprocessor_config.json",
       [](PlainValue& j) {
         j["image_mean"] = {0.5, 0.5};
       },
       "image_mean must hold a value for each of red, green and blue, got 2"},
      {"no size height", "preprocessor_config.json", [](PlainValue& j) { j["size"].erase("height"); }, "height"},
      {"another sequence length", "preprocessor_config.json", [](PlainValue& j) { j["image_seq_length"] = 9; },
       "image_seq_length 9 differs from the model's 16 image features"},
      {"another picture size", "preprocessor_config.json",
       [](PlainValue& j) {
         // Both sides change together, so the size is still a valid square and only its
         // disagreement with the vision tower's 16 can cause the refusal.
         j["size"] = {{"width", 32}, {"height", 32}};
       },
       "differs from the vision image_size 16"},
      {"another image token", "config.json", [](PlainValue& j) { j["image_token_index"] = 5; },
       "image_token_index 5 is not the tokenizer's \"<image>\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failure = paliLoadFailure(c.file, c.change);
    EXPECT_NE(failure.find(c.text), std::string::npos) << failure;
  }
}

TEST(PaliGemmaProcessor, WithoutABeginningTokenThePlaceholdersMeetTheText) {
  VisionTesting::ScratchFolder folder;
  tinymodel::writePaliGemmaFolder(folder.path(), VisionTesting::paliGemmaTextOptions(), {});
  PlainValue json = paliReadJSON(folder.path() / "tokenizer_config.json");
  // The key is removed altogether rather than set to an empty value, so the tokenizer has no
  // beginning token to report.
  json.erase("bos_token");
  paliWriteJSON(folder.path() / "tokenizer_config.json", json);
  auto loader = std::make_shared<LMTextTesting::FolderTokenizerLoader>();
  const auto context =
      VisionTesting::run(VLMModelFactory::shared()->_load(LMCommon::ResolvedModelConfiguration(folder.path()), loader));
  // The precondition of this test: if the tokenizer still reported a beginning token, the prompt
  // below would say nothing about the case without one.
  ASSERT_FALSE(context.tokenizer->bosToken());
  // promptString() is called on the concrete processor type. The cast to a reference throws
  // std::bad_cast if the factory chose another processor, which fails the test instead of
  // dereferencing null.
  const auto& processor = dynamic_cast<const PaliGemmaProcessor&>(*context.processor);
  EXPECT_EQ(processor.promptString("text"), paliRepeated("<image>", 16) + "text\n");
}
