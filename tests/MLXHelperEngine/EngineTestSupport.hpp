// Fixtures of the model-backend tests: model folders written by code (a
// config.json, one weight file, a word-level tokenizer with an optional chat
// template), a one-weight "tiny" text family in a type registry of the test's
// own, and the model frameworks built over it.
#pragma once

#include <MLXHelperEngine/ModelFamilies.hpp>

#include <LMText/LLMModel.hpp>
#include <LMText/registry/LLMModelFactory.hpp>
#include <LMText/registry/TextModelTypeRegistry.hpp>

#include <LMCommon/json/ConfigurationDecoding.hpp>
#include <LMCommon/json/PlainValue.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Module.hpp>
#include <arrays/Safetensors.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/TempDirectory.hpp"

namespace EngineTesting {

template <class T>
T run(conc::Task<T> task) {
  return conc::spawn(conc::globalExecutor(), std::move(task)).get();
}

inline void write(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

struct TinyConfiguration {
  std::int64_t hiddenSize = 0;
  static TinyConfiguration decode(const LMCommon::PlainValue& json) {
    using namespace LMCommon::ConfigurationDecoding;
    requireObject(json, {});
    return {readInt(requireMember(json, "hidden_size", {}), {"hidden_size"})};
  }
};

// One weight of `hidden_size` values and the think-tag reasoning settings.
class TinyTextModel : public LMText::LLMModel, public arrays::nn::Module {
 public:
  explicit TinyTextModel(const TinyConfiguration& c) {
    setParameter("weight", arrays::zeros({c.hiddenSize}, arrays::Dtype::Float32));
  }
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches*) override { return inputs; }
  std::optional<LMCommon::ReasoningConfig> reasoningConfig() const override {
    return LMCommon::ReasoningConfig::thinkTagsWithEnableThinking();
  }
};

// A word-level vocabulary that puts "<s>" in front of every encoding (unless
// `addsBOS` is false). With `unknownID` 3 the unknown token and "hello" swap
// ids, so the same text splits into other ids. `thinkTags` adds "<think>" (7)
// and "</think>" (8) as tokens of their own.
inline std::string tokenizerJSON(int unknownID = 2, bool thinkTags = false, bool addsBOS = true) {
  const int hello = unknownID == 2 ? 3 : 2;
  const std::string think = thinkTags ? R"(,
    {"id":7,"content":"<think>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":false},
    {"id":8,"content":"</think>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":false})"
                                      : "";
  const std::string postProcessor = addsBOS ? R"(
  "post_processor": {"type":"TemplateProcessing",
    "single":[{"SpecialToken":{"id":"<s>","type_id":0}},{"Sequence":{"id":"A","type_id":0}}],
    "pair":[],"special_tokens":{"<s>":{"id":"<s>","ids":[0],"tokens":["<s>"]}}},)"
                                            : "";
  return R"({
  "added_tokens": [
    {"id":0,"content":"<s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},
    {"id":1,"content":"</s>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true})" +
         think + R"(],
  "pre_tokenizer": {"type":"WhitespaceSplit"},)" +
         postProcessor + R"(
  "decoder": {"type":"WordPiece","prefix":"##","cleanup":false},
  "model": {"type":"WordPiece","unk_token":"<unk>","vocab":{"<s>":0,"</s>":1,"<unk>":)" +
         std::to_string(unknownID) + R"(,"hello":)" + std::to_string(hello) + R"(,
    "world":4,"user:":5,"assistant:":6}}
})";
}

struct FolderContents {
  std::string modelType = "tiny";
  std::optional<std::int64_t> vocabSize = 7;
  int unknownID = 2;
  // Written to tokenizer_config.json when present.
  std::optional<std::string> chatTemplate = "{% for m in messages %}{{ m.role }}: {{ m.content }} {% endfor %}";
  bool thinkTags = false;
  bool addsBOS = true;
};

// A loadable model folder of the tiny family at `folder`.
inline void makeModelFolder(const std::filesystem::path& folder, const FolderContents& contents = {}) {
  LMCommon::PlainValue config{{"model_type", contents.modelType}, {"hidden_size", 4}, {"eos_token_id", 1}};
  if (contents.vocabSize) config["vocab_size"] = *contents.vocabSize;
  write(folder / "config.json", config.dump());
  arrays::saveSafetensors(folder / "model.safetensors", {{"weight", arrays::Array(std::vector<float>{1, 2, 3, 4})}});
  write(folder / "tokenizer.json", tokenizerJSON(contents.unknownID, contents.thinkTags, contents.addsBOS));
  LMCommon::PlainValue tokenizerConfig{{"bos_token", "<s>"}, {"eos_token", "</s>"}, {"unk_token", "<unk>"}};
  if (contents.chatTemplate) tokenizerConfig["chat_template"] = *contents.chatTemplate;
  write(folder / "tokenizer_config.json", tokenizerConfig.dump());
}

// Text and vision frameworks of the test: each its own factory over a type
// registry that knows the tiny family; the vision registry also knows
// "tiny_vision", built by the same class.
struct TestFrameworks {
  LMText::TextModelTypeRegistry textTypes{{{"tiny", LMText::makeModelCreator<TinyConfiguration, TinyTextModel>()}}};
  LMText::TextModelTypeRegistry visionTypes{
      {{"tiny_vision", LMText::makeModelCreator<TinyConfiguration, TinyTextModel>()}}};
  LMCommon::AbstractModelRegistry known;
  LMCommon::ChatConventionsRegistry conventions;
  std::shared_ptr<LMText::LLMModelFactory> textFactory =
      std::make_shared<LMText::LLMModelFactory>(textTypes, known, conventions);
  std::shared_ptr<LMText::LLMModelFactory> visionFactory =
      std::make_shared<LMText::LLMModelFactory>(visionTypes, known, conventions);

  MLXHelperEngine::ModelFamilies families(bool withVision = true) {
    MLXHelperEngine::ModelFamilies f;
    f.textFactory = textFactory;
    f.textTypes = MLXHelperEngine::typeCheck(textTypes);
    if (withVision) {
      f.visionFactory = visionFactory;
      f.visionTypes = MLXHelperEngine::typeCheck(visionTypes);
    }
    return f;
  }
};

}  // namespace EngineTesting
