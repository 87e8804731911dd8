// Decode speed of a MiniCPM model shaped like the 0.5B Llama of
// LMText_decode_bench llama (24 layers, hidden 896, 14 heads, 2 key/value heads,
// feed-forward 4864, vocabulary 151936, tied head) against that Llama, both
// in affine 4-bit, in the same run, with 1 thread and with all threads. Both
// run the same shared kernels, so the ratio should stay near 1; MiniCPM adds
// only its three scalar multiplications.
// Usage: LMText_minicpm_bench [--decode N]
// The model folders are made once under $XDG_CACHE_HOME/orvane-bench (or
// /tmp/orvane-bench) by the tiny-model maker.
#include <LMText/registry/LLMTypeRegistry.hpp>

#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/loading/WeightLoading.hpp>
#include <LMCommon/models/BaseConfiguration.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/kernels/Parallel.hpp>
#include <tinymodel/TinyModel.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

tinymodel::TinyModelOptions halfBillion(tinymodel::Family family) {
  tinymodel::TinyModelOptions o;
  o.family = family;
  o.format = tinymodel::WeightFormat::affine4;
  o.seed = 1;
  o.hiddenSize = 896;
  o.layers = 24;
  o.attentionHeads = 14;
  o.kvHeads = 2;
  o.intermediateSize = 4864;
  o.vocabularySize = 151936;
  o.tieWordEmbeddings = true;
  return o;
}

fs::path folderFor(tinymodel::Family family) {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const fs::path root = cache && *cache ? fs::path(cache) / "orvane-bench" : fs::path("/tmp/orvane-bench");
  const fs::path folder = root / (tinymodel::familyName(family) + "-0.5b-q4");
  if (!fs::exists(folder / "config.json")) {
    std::printf("making %s ...\n", folder.c_str());
    std::fflush(stdout);
    tinymodel::writeFolder(folder, halfBillion(family));
  }
  return folder;
}

std::shared_ptr<LMCommon::LanguageModel> load(tinymodel::Family family) {
  const fs::path folder = folderFor(family);
  std::ifstream file(folder / "config.json");
  std::stringstream text;
  text << file.rdbuf();
  const auto base = LMCommon::BaseConfiguration::decode(LMCommon::JSON5Reader::parse(text.str()));
  auto model = LMText::LLMTypeRegistry::creators().at(tinymodel::familyName(family))(text.str());
  LMCommon::loadWeights(folder, *model, base.quantization(), base.perLayerQuantization(),
                        LMCommon::WeightFileSelection::automatic);
  model->train(false);
  return model;
}

arrays::Array row(const std::vector<std::int32_t>& tokens) {
  return arrays::Array(tokens, {1, static_cast<std::int64_t>(tokens.size())});
}

// The median time of one decoding step after a 16-token prompt.
double decodeStep(LMCommon::LanguageModel& model, int decodeTokens) {
  auto caches = model.newCache(nullptr);
  std::vector<std::int32_t> prompt;
  for (int i = 0; i < 16; ++i) prompt.push_back((i * 7919 + 13) % 300);
  arrays::Array logits = model.callAsFunction(row(prompt), &caches);
  std::vector<double> steps;
  std::int32_t next = 1;
  for (int i = 0; i < decodeTokens; ++i) {
    const auto start = Clock::now();
    logits = model.callAsFunction(row({next}), &caches);
    next = arrays::astype(arrays::argmax(arrays::reshape(logits, {-1})), arrays::Dtype::Int32).item<std::int32_t>();
    steps.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(steps.begin(), steps.end());
  return steps[steps.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int decodeTokens = 32;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--decode") decodeTokens = std::stoi(argv[++i]);
  const auto llama = load(tinymodel::Family::llama);
  const auto minicpm = load(tinymodel::Family::minicpm);
  const std::size_t all = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t threads : {std::size_t(1), all}) {
    arrays::kernels::setThreadCount(threads);
    // Alternate the two models so that a change in the machine's load
    // falls on both.
    double llamaStep = 1e30, minicpmStep = 1e30;
    for (int round = 0; round < 2; ++round) {
      llamaStep = std::min(llamaStep, decodeStep(*llama, decodeTokens));
      minicpmStep = std::min(minicpmStep, decodeStep(*minicpm, decodeTokens));
    }
    std::printf("threads %2zu | llama %7.2f tok/s | minicpm %7.2f tok/s | minicpm / llama %.3f\n", threads,
                1.0 / llamaStep, 1.0 / minicpmStep, llamaStep / minicpmStep);
    std::fflush(stdout);
  }
  return 0;
}
