// A chat session over tiny Qwen2-VL and Qwen2.5-VL folders: a turn that adds
// a picture to a cached conversation feeds only its new part on Qwen2.5-VL,
// whose model splits the prepared input after the cached prefix, and
// rebuilds the cache on Qwen2-VL, which cannot split; either way the greedy
// reply equals that of a fresh session given the same conversation.
#include "VisionTestSupport.hpp"
#include "support/PictureFiles.hpp"

#include <LMVision/registry/VLMModelFactory.hpp>

#include <LMCommon/session/ChatSession.hpp>

#include <arrays/Arrays.hpp>

#include <tinymodel/TinyModel.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

namespace {

using LMCommon::ChatSession;

// The prompt lengths the model was asked to prepare, one per turn: the
// progress callback's total is the length of the part fed.
struct QwenVLFedLengths {
  std::mutex mutex;
  std::vector<std::int64_t> totals;

  ChatSession::Options options() {
    ChatSession::Options o;
    o.generateParameters.temperature = 0;
    // Two tokens that decode to whole characters: the reply, rendered again
    // in the next prompt, gives back the tokens the cache holds.
    o.generateParameters.maxTokens = 2;
    o.generateParameters.prefill.progress = [this](std::int64_t done, std::int64_t total) {
      if (done != total) return;
      std::lock_guard lock(mutex);
      totals.push_back(total);
    };
    return o;
  }
  std::int64_t last() {
    std::lock_guard lock(mutex);
    return totals.empty() ? -1 : totals.back();
  }
};

}  // namespace

TEST(QwenVLChatSession, APictureTurnIsSplitOnQwen25VLAndRebuiltOnQwen2VL) {
  auto loader = std::make_shared<LMTextTesting::FolderTokenizerLoader>();
  for (const auto family : {tinymodel::Family::qwen25VL, tinymodel::Family::qwen2VL}) {
    const bool splits = family == tinymodel::Family::qwen25VL;
    SCOPED_TRACE(tinymodel::familyName(family));
    VisionTesting::ScratchFolder folder;
    tinymodel::TinyModelOptions options;
    options.family = family;
    options.seed = 11;
    options.tieWordEmbeddings = false;
    options.successorHead = 64;
    tinymodel::writeFolder(folder.path(), options);
    const auto png = TestSupport::pngFile(56, 56, 0x3355aaff);
    const auto picture = folder.path() / "picture.png";
    std::ofstream(picture, std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    const std::vector<LMCommon::UserInputImage> images{LMCommon::UserInputImage::url(picture)};
    const std::string question = "what is in the picture?";

    auto context = VisionTesting::run(
        LMVision::VLMModelFactory::shared()->_load(LMCommon::ResolvedModelConfiguration(folder.path()), loader));

    QwenVLFedLengths fed;
    ChatSession session(context, std::nullopt, fed.options());
    const std::string first = VisionTesting::run(session.respond("hello there"));
    const auto held = VisionTesting::run(session.cacheSnapshot());
    ASSERT_TRUE(held.realized() && held.realized()->conversation);
    const auto cached = static_cast<std::int64_t>(held.realized()->conversation->cachedTokens.size());
    ASSERT_GT(cached, 0);
    // The cached tokens begin the next prompt: only the picture is new.
    const auto next = context.processor->prepare(LMCommon::UserInput::fromChat(
        {LMCommon::Chat::Message::user("hello there"), LMCommon::Chat::Message::assistant(first),
         LMCommon::Chat::Message::user(question, images)}));
    const auto nextIds =
        arrays::contiguous(arrays::astype(next.text.tokens, arrays::Dtype::Int64)).toVector<std::int64_t>();
    const auto& cachedIds = held.realized()->conversation->cachedTokens;
    ASSERT_TRUE(nextIds.size() > cachedIds.size() && std::equal(cachedIds.begin(), cachedIds.end(), nextIds.begin()))
        << "the first reply must render back to the tokens generated";

    const std::string second =
        VisionTesting::run(session.respond(question, LMCommon::Chat::Message::Role::user, images));
    const std::int64_t fedOnSecondTurn = fed.last();

    // The same conversation, prepared whole from nothing.
    QwenVLFedLengths whole;
    ChatSession fresh(context, std::nullopt,
                      {LMCommon::Chat::Message::user("hello there"), LMCommon::Chat::Message::assistant(first)},
                      whole.options());
    const std::string reference =
        VisionTesting::run(fresh.respond(question, LMCommon::Chat::Message::Role::user, images));
    const std::int64_t prompt = whole.last();

    EXPECT_FALSE(second.empty());
    EXPECT_EQ(second, reference);
    EXPECT_EQ(prompt, static_cast<std::int64_t>(nextIds.size()));
    EXPECT_EQ(fedOnSecondTurn, splits ? prompt - cached : prompt) << (splits ? "split" : "rebuilt");
  }
}
