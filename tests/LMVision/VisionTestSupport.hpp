// Stand-ins of the vision tests: a one-weight vision family and a processor
// that records what it was built from, registered at run time the way the
// real families register their rows.
#pragma once

#include <LMVision/registry/VLMTypeRegistry.hpp>

#include "LMText/TextTestSupport.hpp"

#include <LMCommon/json/ConfigurationDecoding.hpp>
#include <LMCommon/layers/RoPE.hpp>
#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Module.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace VisionTesting {

using LMTextTesting::run;
using LMTextTesting::ScratchFolder;

// "hidden_size" and an optional "text_config.rope_scaling"; a record with
// "check_rope" set validates it as the Qwen2-VL record does.
struct StandInVisionConfiguration : LMCommon::ModelConfigurationValidating {
  std::int64_t hiddenSize = 0;
  bool checkRope = false;
  std::optional<LMCommon::RoPEScalingConfig> ropeScaling;

  static StandInVisionConfiguration decode(const LMCommon::PlainValue& json);
  void validateModelConfiguration() const override;
};

class StandInVisionModel : public LMCommon::LanguageModel, public arrays::nn::Module {
 public:
  explicit StandInVisionModel(const StandInVisionConfiguration& c) {
    setParameter("weight", arrays::zeros({c.hiddenSize}, arrays::Dtype::Float32));
  }
  arrays::Array callAsFunction(const arrays::Array& inputs, Caches*) override { return inputs; }
  LMCommon::PrepareResult prepare(const LMCommon::LMInput&, Caches&, std::optional<LMCommon::LMOutput::State>,
                                  const LMCommon::PrefillParameters&) override {
    throw std::logic_error("the stand-in vision model does not generate");
  }
  std::optional<LMCommon::ToolCallFormat> toolCallFormat() const override { return LMCommon::ToolCallFormat::glm4; }
};

struct StandInProcessorConfiguration {
  std::int64_t imageSize = 0;
  static StandInProcessorConfiguration decode(const LMCommon::PlainValue& json) {
    using namespace LMCommon::ConfigurationDecoding;
    requireObject(json, {});
    return {readInt(requireMember(json, "image_size", {}), {"image_size"})};
  }
};

// Tokenises the prompt's text and remembers how many images it was given.
class StandInProcessor : public LMCommon::UserInputProcessor {
 public:
  StandInProcessor(const StandInProcessorConfiguration& c, std::shared_ptr<LMCommon::Tokenizer> tokenizer)
      : configuration(c), tokenizer(std::move(tokenizer)) {}
  LMCommon::LMInput prepare(const LMCommon::UserInput& input) override {
    imagesSeen = static_cast<int>(input.images.size());
    std::vector<std::int32_t> ids;
    for (auto id : tokenizer->encode(input.prompt().description(), false)) ids.push_back(static_cast<std::int32_t>(id));
    return LMCommon::LMInput(arrays::Array(ids));
  }

  StandInProcessorConfiguration configuration;
  std::shared_ptr<LMCommon::Tokenizer> tokenizer;
  int imagesSeen = -1;
};

// The tanh approximation of GELU, in double precision, for the reference
// passes.
double geluTanh(double x);

}  // namespace VisionTesting
