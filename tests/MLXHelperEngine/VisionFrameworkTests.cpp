// The helper with the vision framework installed: a folder of a vision model
// type with a processor file loads through the vision factory and takes
// pictures, the type is reported, and text folders are unchanged.
#include <MLXHelperEngine/ChatInput.hpp>
#include <MLXHelperEngine/MLXBackend.hpp>
#include <MLXHelperEngine/ModelFolderChecks.hpp>
#include <MLXHelperEngine/SupportedModels.hpp>

#include <LMVision/registry/VLMModelFactory.hpp>
#include <LMVision/registry/VLMTypeRegistry.hpp>

#include "EngineTestSupport.hpp"
#include "support/PictureFiles.hpp"

#include <gtest/gtest.h>

using namespace EngineTesting;
using namespace MLXHelperEngine;

namespace {

// Remembers how many pictures reached it.
class CountingVisionProcessor : public LMCommon::UserInputProcessor {
 public:
  struct Configuration {
    static Configuration decode(const LMCommon::PlainValue&) { return {}; }
  };
  CountingVisionProcessor(const Configuration&, std::shared_ptr<LMCommon::Tokenizer> tokenizer)
      : tokenizer_(std::move(tokenizer)) {}
  LMCommon::LMInput prepare(const LMCommon::UserInput& input) override {
    pictures += static_cast<int>(input.images.size());
    std::vector<std::int32_t> ids;
    for (auto id : tokenizer_->encode("hello", true)) ids.push_back(static_cast<std::int32_t>(id));
    return LMCommon::LMInput(arrays::Array(ids));
  }
  static inline std::atomic<int> pictures{0};

 private:
  std::shared_ptr<LMCommon::Tokenizer> tokenizer_;
};

class VisionModel : public TinyTextModel {
 public:
  using TinyTextModel::TinyTextModel;
};

// "pixtral" stands for a vision family the helper lists; its rows come from
// the test, registered as a family registers them.
void installStandInVisionFamily() {
  static const bool installed = [] {
    LMVision::registerTrampolineModelFactory();
    run(LMVision::VLMTypeRegistry::shared().registerModelType(
        "pixtral", LMVision::makeVLMModelCreator<TinyConfiguration, VisionModel>()));
    run(LMVision::VLMProcessorTypeRegistry::shared().registerProcessorType(
        "CountingVisionProcessor",
        LMVision::makeVLMProcessorCreator<CountingVisionProcessor::Configuration, CountingVisionProcessor>()));
    return true;
  }();
  (void)installed;
}

}  // namespace

TEST(VisionFramework, AFolderOfAVisionTypeWithAProcessorFileLoadsAndTakesPictures) {
  installStandInVisionFamily();
  const auto families = ModelFamilies::installed();
  ASSERT_TRUE(families.visionFactory);
  TestSupport::TempDirectory dir;
  const auto folder = dir.path() / "org" / "Vision";
  FolderContents contents;
  contents.modelType = "pixtral";
  makeModelFolder(folder, contents);
  EXPECT_FALSE(run(isVisionModelFolder(folder, families.visionTypes)));  // no processor file yet
  write(folder / "processor_config.json", R"({"processor_class": "CountingVisionProcessor"})");
  EXPECT_TRUE(run(isVisionModelFolder(folder, families.visionTypes)));

  MLXHelperCore::ModelLoadRequest request;
  request.modelDirectory = folder;
  request.modelID = "org/Vision";
  request.contextLength = 64;
  auto backend = run(MLXBackend::load(request, families, [](std::string_view) {}));
  EXPECT_TRUE(backend->supportsImages());

  MLXHelperCore::ChatCompletionRequest chat;
  MLXHelperCore::RequestMessage user;
  user.role = MLXHelperCore::RequestMessage::Role::user;
  user.content = "what is this?";
  user.images = {MLXHelperCore::RequestImage{TestSupport::pngFile(2, 2), "image/png"}};
  chat.messages = {user};
  const int before = CountingVisionProcessor::pictures;
  run(prepareChatInput(chat, backend->container(), backend->supportsImages()));
  EXPECT_EQ(CountingVisionProcessor::pictures - before, 1);

  const auto types = run(SupportedModels::modelTypes(families));
  EXPECT_NE(std::find(types.begin(), types.end(), "pixtral"), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "llama"), types.end());
}

TEST(VisionFramework, TextFoldersStayText) {
  installStandInVisionFamily();
  const auto families = ModelFamilies::installed();
  TestSupport::TempDirectory dir;
  const auto folder = dir.path() / "org" / "Text";
  FolderContents contents;
  contents.modelType = "llama";
  makeModelFolder(folder, contents);
  // A processor file does not make a text type a vision folder.
  write(folder / "processor_config.json", R"({"processor_class": "CountingVisionProcessor"})");
  EXPECT_FALSE(run(isVisionModelFolder(folder, families.visionTypes)));
}
