// Helpers of the dense text model tests: tiny model folders made by the tiny-model
// maker, loaded through the text model factory, plain greedy decoding, and the
// distance between logits and the logits they should equal.
#pragma once

#include "TextTestSupport.hpp"

#include <LMText/registry/LLMModelFactory.hpp>
#include <LMText/registry/LLMTypeRegistry.hpp>
#include <LMText/families/dense/Llama.hpp>

#include <LMCommon/models/ModelContainer.hpp>

#include <arrays/Arrays.hpp>
#include <tinymodel/TinyModel.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <vector>

namespace LMTextTesting {

struct TinyModelFolder {
  ScratchFolder folder;
  explicit TinyModelFolder(const tinymodel::TinyModelOptions& options) {
    tinymodel::writeFolder(folder.path(), options);
  }
  const std::filesystem::path& path() const { return folder.path(); }
};

// Merges the JSON object `patch` over the folder's config.json (a null member
// removes the key).
inline void mergeIntoConfig(const std::filesystem::path& folder, const std::string& patch) {
  if (patch.empty()) return;
  nlohmann::ordered_json config;
  std::ifstream(folder / "config.json") >> config;
  config.merge_patch(nlohmann::ordered_json::parse(patch));
  std::ofstream(folder / "config.json", std::ios::trunc) << config.dump(1);
}

// The text model factory over the real type table.
struct TextModelFactory {
  LMCommon::AbstractModelRegistry known;
  LMCommon::ChatConventionsRegistry conventions;
  LMText::LLMModelFactory factory{LMText::LLMTypeRegistry::shared(), known, conventions};
  std::shared_ptr<FolderTokenizerLoader> loader = std::make_shared<FolderTokenizerLoader>();

  LMCommon::ModelContext load(const std::filesystem::path& folder) { return run(factory.load(folder, loader)); }
  std::shared_ptr<LMCommon::ModelContainer> loadContainer(const std::filesystem::path& folder) {
    return run(factory.loadContainer(folder, loader));
  }
};

inline arrays::Array tokenArray(const std::vector<std::int32_t>& tokens) {
  return arrays::Array(tokens, {1, static_cast<std::int64_t>(tokens.size())});
}

// Logits [L, vocab] of one sequence as float32 values.
inline std::vector<float> logitValues(const arrays::Array& logits) {
  return arrays::astype(logits, arrays::Dtype::Float32).toVector<float>();
}

// How far logits lie from those they should equal: the largest difference
// and the largest magnitude among the expected values, for tolerances that
// scale with the logits.
struct LogitGap {
  double worst = 0;
  double largest = 0;
};

// Logits [T * V] against expected rows [T][V].
inline LogitGap logitGap(const std::vector<float>& actual, const std::vector<std::vector<double>>& expected) {
  LogitGap gap;
  const std::size_t vocabulary = expected.empty() ? 0 : expected[0].size();
  for (std::size_t t = 0; t < expected.size(); ++t)
    for (std::size_t v = 0; v < vocabulary && t * vocabulary + v < actual.size(); ++v) {
      gap.worst = std::max(gap.worst, std::abs(actual[t * vocabulary + v] - expected[t][v]));
      gap.largest = std::max(gap.largest, std::abs(expected[t][v]));
    }
  return gap;
}

// Two runs' logits, value by value.
inline LogitGap logitGap(const std::vector<float>& actual, const std::vector<float>& expected) {
  LogitGap gap;
  for (std::size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
    gap.worst = std::max(gap.worst, static_cast<double>(std::abs(actual[i] - expected[i])));
    gap.largest = std::max(gap.largest, static_cast<double>(std::abs(expected[i])));
  }
  return gap;
}

// The largest difference between two runs' values; infinite when their sizes
// differ.
inline float largestDifference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return INFINITY;
  float worst = 0;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

inline float largestMagnitude(const std::vector<float>& values) {
  float largest = 0;
  for (float v : values) largest = std::max(largest, std::abs(v));
  return largest;
}

inline std::int32_t lastArgmax(const arrays::Array& logits) {
  const std::int64_t L = logits.dim(1);
  arrays::Array last = arrays::sliceAxis(logits, 1, L - 1, L);
  return arrays::astype(arrays::argmax(arrays::reshape(last, {-1})), arrays::Dtype::Int32).item<std::int32_t>();
}

// Runs the prompt once with fresh caches, then feeds back the most likely
// token `steps` times.
inline std::vector<std::int32_t> greedy(LMCommon::LanguageModel& model, const std::vector<std::int32_t>& prompt,
                                        int steps) {
  auto caches = model.newCache(nullptr);
  arrays::Array logits = model.callAsFunction(tokenArray(prompt), &caches);
  std::vector<std::int32_t> out;
  for (int i = 0; i < steps; ++i) {
    out.push_back(lastArgmax(logits));
    logits = model.callAsFunction(tokenArray({out.back()}), &caches);
  }
  return out;
}

}  // namespace LMTextTesting
