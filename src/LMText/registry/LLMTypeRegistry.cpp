/*
 * Maps each supported "model_type" to a function that decodes its configuration and builds its
 * network. creators() fills a fresh map row by row and then wraps each entry in the RoPE kind
 * check, and shared() builds the process-wide registry from one such map. Several types reuse
 * another type's record or model class, so a change to a family class can reach more than one key.
 */
#include <LMText/registry/LLMTypeRegistry.hpp>

#include <LMText/families/families.hpp>

#include <LMCommon/models/RoPEKindCheck.hpp>

namespace LMText {

// A key can appear once: emplace leaves an existing entry alone, so a second row with the same key
// would be dropped without an error.
std::map<std::string, ModelCreator> LLMTypeRegistry::creators() {
  std::map<std::string, ModelCreator> table;
  // One row per model type; families add theirs as they are built.
  table.emplace("llama", makeModelCreator<LlamaConfiguration, LlamaModel>());
  // Mistral configurations are read by the Llama record and run by the Llama model, so changes to
  // either class must hold for both keys.
  table.emplace("mistral", makeModelCreator<LlamaConfiguration, LlamaModel>());
  table.emplace("qwen2", makeModelCreator<Qwen2Configuration, Qwen2Model>());
  // Same pair as "qwen2"; only the key differs.
  table.emplace("acereason", makeModelCreator<Qwen2Configuration, Qwen2Model>());
  // Needs its own creator because the key alone does not settle the class: a configuration whose
  // "architectures" list holds "JinaForRanking" becomes a JinaRerankerModel, any other a
  // Qwen3Model.
  table.emplace("qwen3", makeQwen3Creator<Qwen3Configuration, Qwen3Model, JinaRerankerModel>());
  table.emplace("helium", makeModelCreator<HeliumConfiguration, HeliumModel>());
  table.emplace("granite", makeModelCreator<GraniteConfiguration, GraniteModel>());
  table.emplace("internlm2", makeModelCreator<InternLM2Configuration, InternLM2Model>());
  table.emplace("cohere", makeModelCreator<CohereConfiguration, CohereModel>());
  table.emplace("ernie4_5", makeModelCreator<Ernie45Configuration, Ernie45Model>());
  table.emplace("bitnet", makeModelCreator<BitnetConfiguration, BitnetModel>());
  table.emplace("exaone4", makeModelCreator<Exaone4Configuration, Exaone4Model>());
  // Spelled with a hyphen where most keys use underscores; since keys match exactly, "lille_130m"
  // would not be found.
  table.emplace("lille-130m", makeModelCreator<Lille130mConfiguration, Lille130mModel>());
  table.emplace("glm4", makeModelCreator<GLM4Configuration, GLM4Model>());
  table.emplace("hunyuan_v1_dense", makeModelCreator<HunyuanConfiguration, HunyuanModel>());
  table.emplace("apertus", makeModelCreator<ApertusConfiguration, ApertusModel>());
  table.emplace("baichuan_m1", makeModelCreator<BaichuanM1Configuration, BaichuanM1Model>());
  table.emplace("mimo", makeModelCreator<MiMoConfiguration, MiMoModel>());
  table.emplace("minicpm", makeModelCreator<MiniCPMConfiguration, MiniCPMModel>());
  table.emplace("mistral3", makeModelCreator<Mistral3TextConfiguration, Mistral3TextModel>());
  table.emplace("nanbeige", makeModelCreator<NanbeigeConfiguration, NanbeigeModel>());
  table.emplace("nanochat", makeModelCreator<NanoChatConfiguration, NanoChatModel>());
  table.emplace("nemotron_labs_diffusion",
                makeModelCreator<NemotronLabsDiffusionConfiguration, NemotronLabsDiffusionModel>());
  table.emplace("olmo2", makeModelCreator<Olmo2Configuration, Olmo2Model>());
  table.emplace("olmo3", makeModelCreator<Olmo3Configuration, Olmo3Model>());
  table.emplace("openelm", makeModelCreator<OpenElmConfiguration, OpenELMModel>());
  table.emplace("gemma", makeModelCreator<GemmaConfiguration, GemmaModel>());
  table.emplace("gemma2", makeModelCreator<Gemma2Configuration, Gemma2Model>());
  // "gemma3" and "gemma3_text" share one record and one model, so that record has to read the
  // configuration files of both types.
  table.emplace("gemma3", makeModelCreator<Gemma3TextConfiguration, Gemma3TextModel>());
  table.emplace("gemma3_text", makeModelCreator<Gemma3TextConfiguration, Gemma3TextModel>());
  table.emplace("gemma3n", makeModelCreator<Gemma3nTextConfiguration, Gemma3nTextModel>());
  // Unlike the gemma3 pair, "gemma4_text" has a record and model of its own, while "gemma4" and
  // "gemma4_unified" share another.
  table.emplace("gemma4_text", makeModelCreator<Gemma4TextConfiguration, Gemma4TextModel>());
  table.emplace("gemma4", makeModelCreator<Gemma4Configuration, Gemma4Model>());
  table.emplace("gemma4_unified", makeModelCreator<Gemma4Configuration, Gemma4Model>());
  table.emplace("phi", makeModelCreator<PhiConfiguration, PhiModel>());
  table.emplace("phi3", makeModelCreator<Phi3Configuration, Phi3Model>());
  table.emplace("smollm3", makeModelCreator<SmolLM3Configuration, SmolLM3Model>());
  table.emplace("starcoder2", makeModelCreator<Starcoder2Configuration, Starcoder2Model>());
  // Mixture-of-experts families.
  table.emplace("qwen3_moe", makeModelCreator<Qwen3MoEConfiguration, Qwen3MoEModel>());
  // Three related keys, two records: "qwen3_5_text" has its own, while "qwen3_5" and "qwen3_5_moe"
  // decode the same Qwen35Configuration and differ only in the model class built from it. A field
  // or validation rule added to that record applies to both.
  table.emplace("qwen3_5_text", makeModelCreator<Qwen35TextConfiguration, Qwen35TextModel>());
  table.emplace("qwen3_5", makeModelCreator<Qwen35Configuration, Qwen35Model>());
  table.emplace("qwen3_5_moe", makeModelCreator<Qwen35Configuration, Qwen35MoEModel>());
  table.emplace("qwen3_next", makeModelCreator<Qwen3NextConfiguration, Qwen3NextModel>());
  table.emplace("mixtral", makeModelCreator<MixtralConfiguration, MixtralModel>());
  table.emplace("olmoe", makeModelCreator<OlmoEConfiguration, OlmoEModel>());
  table.emplace("phimoe", makeModelCreator<PhiMoEConfiguration, PhiMoEModel>());
  table.emplace("gpt_oss", makeModelCreator<GPTOSSConfiguration, GPTOSSModel>());
  table.emplace("afmoe", makeModelCreator<AfMoEConfiguration, AfMoEModel>());
  table.emplace("bailing_moe", makeModelCreator<BailingMoeConfiguration, BailingMoeModel>());
  table.emplace("glm4_moe", makeModelCreator<GLM4MoEConfiguration, GLM4MoEModel>());
  table.emplace("minimax", makeModelCreator<MiniMaxConfiguration, MiniMaxModel>());
  table.emplace("mimo_v2_flash", makeModelCreator<MiMoV2FlashConfiguration, MiMoV2FlashModel>());
  // Latent-attention families.
  table.emplace("deepseek_v2", makeModelCreator<DeepseekV2Configuration, DeepseekV2Model>());
  table.emplace("deepseek_v3", makeModelCreator<DeepseekV3Configuration, DeepseekV3Model>());
  table.emplace("glm4_moe_lite", makeModelCreator<GLM4MoELiteConfiguration, GLM4MoELiteModel>());
  // State-space families.
  table.emplace("mamba2", makeModelCreator<Mamba2Configuration, Mamba2Model>());
  table.emplace("falcon_h1", makeModelCreator<FalconH1Configuration, FalconH1Model>());
  table.emplace("granitemoehybrid", makeModelCreator<GraniteMoeHybridConfiguration, GraniteMoeHybridModel>());
  table.emplace("nemotron_h", makeModelCreator<NemotronHConfiguration, NemotronHModel>());
  table.emplace("jamba", makeModelCreator<JambaConfiguration, JambaModel>());
  table.emplace("lfm2", makeModelCreator<LFM2Configuration, LFM2Model>());
  table.emplace("lfm2_moe", makeModelCreator<LFM2MoEConfiguration, LFM2MoEModel>());
  // Has to stay after the last row, since an entry added below it would go unchecked. The loop
  // binds by reference so that the wrapped creator replaces the plain one in the map; the old
  // creator is moved into the wrapper, which then stands in its place.
  for (auto& [type, creator] : table) creator = LMCommon::checkingRoPEKinds(std::move(creator));
  return table;
}

// creators() runs once for this registry. Calling it elsewhere yields a separate map, and changing
// that map has no effect here.
TextModelTypeRegistry& LLMTypeRegistry::shared() {
  static TextModelTypeRegistry registry(creators());
  return registry;
}

}  // namespace LMText
