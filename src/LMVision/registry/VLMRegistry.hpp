// The vision-language models the system knows by repository id, each with the
// conventions its folder does not carry: a sample prompt, extra
// end-of-sequence tokens and, for one model, its tool-call format and
// reasoning delimiters.
#pragma once

#include <LMCommon/models/AbstractModelRegistry.hpp>

#include <vector>

namespace LMVision {

class VLMRegistry : public LMCommon::AbstractModelRegistry {
 public:
  VLMRegistry() = default;
  explicit VLMRegistry(const std::vector<LMCommon::ModelConfiguration>& modelConfigurations)
      : LMCommon::AbstractModelRegistry(modelConfigurations) {}

  // Filled from all() on first use; lives until the process ends.
  static VLMRegistry& shared();

  // The 18 known configurations in a fixed order, as a new list each call.
  static std::vector<LMCommon::ModelConfiguration> all();

  static const LMCommon::ModelConfiguration& paligemma3bMix448_8bit();
  static const LMCommon::ModelConfiguration& qwen2VL2BInstruct4Bit();
  static const LMCommon::ModelConfiguration& qwen25VL3BInstruct4Bit();
  static const LMCommon::ModelConfiguration& qwen3VL4BInstructLMStudio4Bit();
  static const LMCommon::ModelConfiguration& qwen3VL4BInstruct8Bit();
  static const LMCommon::ModelConfiguration& smolvlmInstruct4Bit();
  static const LMCommon::ModelConfiguration& gemma3_4B_qat_4bit();
  static const LMCommon::ModelConfiguration& gemma3_12B_qat_4bit();
  static const LMCommon::ModelConfiguration& gemma3_27B_qat_4bit();
  static const LMCommon::ModelConfiguration& gemma4_E2B_it_4bit();
  static const LMCommon::ModelConfiguration& gemma4_E4B_it_4bit();
  static const LMCommon::ModelConfiguration& gemma4_26B_A4B_it_4bit();
  static const LMCommon::ModelConfiguration& gemma4_31B_it_4bit();
  static const LMCommon::ModelConfiguration& smolvlm2_500M_video();
  static const LMCommon::ModelConfiguration& fastvlm_0_5B_bf16();
  static const LMCommon::ModelConfiguration& qwen35_27B_4bit();
  static const LMCommon::ModelConfiguration& qwen35_35B_A3B_4bit();
  static const LMCommon::ModelConfiguration& museGlimmer30B_4bit();
  // Named constants only: the shared registry does not hold them.
  static const LMCommon::ModelConfiguration& lfm25VL_1_6B_4bit();
  static const LMCommon::ModelConfiguration& lfm2VL_1_6B_4bit();
  static const LMCommon::ModelConfiguration& ministral3_3B_instruct_2512_4bit();
};

}  // namespace LMVision
