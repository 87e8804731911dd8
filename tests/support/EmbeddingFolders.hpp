// Tiny random-weight embedding model folders for the helper's tests: a small
// BERT (bidirectional attention, so every pooled vector depends on every real
// token of its row) with the tiny models' byte-level tokenizer. Header-only:
// link LMEmbedders, arrays, conc and tinymodel where it is used.
#pragma once

#include <LMEmbedders/EmbedderTypeRegistry.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/Safetensors.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include <tinymodel/TinyTokenizer.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

namespace TestSupport {

struct TinyEmbeddingFolder {
  // Keys added to (or replacing those of) config.json.
  nlohmann::json extraConfig = nlohmann::json::object();
  std::int64_t maxPositions = 64;
  unsigned seed = 5;
};

inline void writeTextFile(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Writes config.json, model.safetensors, tokenizer.json and
// tokenizer_config.json into `folder` (created when missing).
inline void writeTinyEmbeddingFolder(const std::filesystem::path& folder, const TinyEmbeddingFolder& options = {}) {
  nlohmann::json config = {{"model_type", "bert"},     {"hidden_size", 16},
                           {"num_attention_heads", 2}, {"intermediate_size", 32},
                           {"num_hidden_layers", 1},   {"vocab_size", 320},
                           {"type_vocab_size", 2},     {"max_position_embeddings", options.maxPositions}};
  config.update(options.extraConfig);
  writeTextFile(folder / "config.json", config.dump());
  writeTextFile(folder / "tokenizer.json", tinymodel::TinyTokenizer::tokenizerJSON());
  writeTextFile(folder / "tokenizer_config.json", tinymodel::TinyTokenizer::tokenizerConfigJSON());

  auto model = conc::spawn(conc::globalExecutor(),
                           LMEmbedders::EmbedderTypeRegistry::shared().createModel(config.dump(), "bert"))
                   .get();
  std::mt19937 random(options.seed);
  std::uniform_real_distribution<float> draw(-0.5f, 0.5f);
  std::map<std::string, arrays::Array> weights;
  for (const auto& [name, placeholder] : model->flattenedParameters()) {
    std::vector<float> values(static_cast<std::size_t>(placeholder.size()));
    for (auto& v : values) v = draw(random);
    weights.emplace(name, arrays::Array(values, placeholder.shape()));
  }
  arrays::saveSafetensors(folder / "model.safetensors", weights);
}

}  // namespace TestSupport
