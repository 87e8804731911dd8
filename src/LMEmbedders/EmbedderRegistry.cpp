/*
 * Supplies the repository configurations that the embedder factory's shared registry starts with.
 * Each accessor holds its constant in a function-local static, so the returned reference stays
 * valid until the process shuts down. all() copies these constants into a list, and shared()
 * builds the registry from that list once. A new repository therefore needs both an accessor and
 * an entry in all(), or the shared registry will not start with it.
 */
#include <LMEmbedders/EmbedderRegistry.hpp>

namespace LMEmbedders {

using LMCommon::ModelConfiguration;

const ModelConfiguration& EmbedderRegistry::bgeMicro() {
  // The arguments are the repository id and the revision. "main" is a branch and not a fixed
  // commit, so the files behind it can change. Initialization of a local static is thread-safe, so
  // concurrent first calls still build one object.
  static const ModelConfiguration configuration("TaylorAI/bge-micro-v2", "main");
  return configuration;
}

const ModelConfiguration& EmbedderRegistry::gteTiny() {
  static const ModelConfiguration configuration("TaylorAI/gte-tiny", "main");
  return configuration;
}

const ModelConfiguration& EmbedderRegistry::minilmL6() {
  static const ModelConfiguration configuration("sentence-transformers/all-MiniLM-L6-v2", "main");
  return configuration;
}

const ModelConfiguration& EmbedderRegistry::snowflakeXs() {
  static const ModelConfiguration configuration("Snowflake/snowflake-arctic-embed-xs", "main");
  return configuration;
}

const ModelConfiguration& EmbedderRegistry::minilmL12() {
  static const ModelConfiguration configuration("sentence-transformers/all-MiniLM-L12-v2", "main");
  return configuration;
}

const ModelConfiguration& EmbedderRegistry::bgeSmall() {
  static const ModelConfiguration configuration("BAAI/bge-small-en-v1.5", "main");
  return configuration;
}

const ModelConfiguration& EmbedderRegistry::multilingualE5Small() {
  static const ModelConfiguration configuration("intfloat/multilingual-e5-small", "main");
  return configuration;
}

const ModelConfiguration& EmbedderRegistry::bgeBase() {
  static const ModelConfiguration configuration("BAAI/bge-base-en-v1.5", "main");
  return configuration;
}

const ModelConfiguration& EmbedderRegistry::nomicTextV1() {
  static const ModelConfiguration configuration("nomic-ai/nomic-embed-text-v1", "main");
  return configuration;
}

const ModelConfiguration& EmbedderRegistry::nomicTextV1_5() {
  static const ModelConfiguration configuration("nomic-ai/nomic-embed-text-v1.5", "main");
  return configuration;
}

const ModelConfiguration& EmbedderRegistry::bgeLarge() {
  static const ModelConfiguration configuration("BAAI/bge-large-en-v1.5", "main");
  return configuration;
}

const ModelConfiguration& EmbedderRegistry::snowflakeLg() {
  static const ModelConfiguration configuration("Snowflake/snowflake-arctic-embed-l", "main");
  return configuration;
}

const ModelConfiguration& EmbedderRegistry::bgeM3() {
  static const ModelConfiguration configuration("BAAI/bge-m3", "main");
  return configuration;
}

// Listed beside the embedders because loading takes the same path. Nothing here marks it as a
// reranker; for the BERT family, the type registry decides that from the architectures in
// config.json.
const ModelConfiguration& EmbedderRegistry::bgeRerankerV2M3() {
  static const ModelConfiguration configuration("BAAI/bge-reranker-v2-m3", "main");
  return configuration;
}

const ModelConfiguration& EmbedderRegistry::mixedbreadLarge() {
  static const ModelConfiguration configuration("mixedbread-ai/mxbai-embed-large-v1", "main");
  return configuration;
}

// The precision is only part of the id here. The factory takes the quantization settings from the
// downloaded config.json, not from this name.
const ModelConfiguration& EmbedderRegistry::qwen3Embedding0_6B4bitDWQ() {
  static const ModelConfiguration configuration("mlx-community/Qwen3-Embedding-0.6B-4bit-DWQ", "main");
  return configuration;
}

// The bf16, 4bit and 8bit variants are separate repositories, so choosing a precision means
// choosing another accessor.
const ModelConfiguration& EmbedderRegistry::lfm25Embedding350MBF16() {
  static const ModelConfiguration configuration("mlx-community/LFM2.5-Embedding-350M-bf16", "main");
  return configuration;
}

const ModelConfiguration& EmbedderRegistry::lfm25Embedding350M4bit() {
  static const ModelConfiguration configuration("mlx-community/LFM2.5-Embedding-350M-4bit", "main");
  return configuration;
}

const ModelConfiguration& EmbedderRegistry::lfm25Embedding350M8bit() {
  static const ModelConfiguration configuration("mlx-community/LFM2.5-Embedding-350M-8bit", "main");
  return configuration;
}

// Configured just like the Embedding entries. Which pooling applies is settled at load time by
// loadPooling, from the model folder and the built model.
const ModelConfiguration& EmbedderRegistry::lfm25ColBERT350MBF16() {
  static const ModelConfiguration configuration("mlx-community/LFM2.5-ColBERT-350M-bf16", "main");
  return configuration;
}

const ModelConfiguration& EmbedderRegistry::lfm25ColBERT350M4bit() {
  static const ModelConfiguration configuration("mlx-community/LFM2.5-ColBERT-350M-4bit", "main");
  return configuration;
}

const ModelConfiguration& EmbedderRegistry::lfm25ColBERT350M8bit() {
  static const ModelConfiguration configuration("mlx-community/LFM2.5-ColBERT-350M-8bit", "main");
  return configuration;
}

// The vector holds copies, so a caller may change it without touching the constants. The braced
// list is evaluated left to right, so a first call builds the constants not yet made in this
// order.
std::vector<ModelConfiguration> EmbedderRegistry::all() {
  return {bgeMicro(),
          gteTiny(),
          minilmL6(),
          snowflakeXs(),
          minilmL12(),
          bgeSmall(),
          multilingualE5Small(),
          bgeBase(),
          nomicTextV1(),
          nomicTextV1_5(),
          bgeLarge(),
          snowflakeLg(),
          bgeM3(),
          bgeRerankerV2M3(),
          mixedbreadLarge(),
          qwen3Embedding0_6B4bitDWQ(),
          lfm25Embedding350MBF16(),
          lfm25Embedding350M4bit(),
          lfm25Embedding350M8bit(),
          lfm25ColBERT350MBF16(),
          lfm25ColBERT350M4bit(),
          lfm25ColBERT350M8bit()};
}

// all() runs only while the static is initialized. The returned reference is not const, so a
// change made through it is seen by later callers.
EmbedderRegistry& EmbedderRegistry::shared() {
  static EmbedderRegistry registry(all());
  return registry;
}

}  // namespace LMEmbedders
