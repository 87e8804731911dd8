// Decode speed with and without a draft model: a 0.5B-parameter Llama-shaped
// main model (24 layers, hidden 896, 14 heads, 2 key/value heads,
// feed-forward 4864, vocabulary 151936, tied head, affine 4-bit, random
// weights) decoding greedily alone, then with a 2-layer draft of the same
// shape, then with the main model as its own draft (every proposal agrees:
// the upper bound of what drafting can give at that draft cost). Random
// weights make the two models rarely agree, so the printed acceptance rate
// says what the 2-layer figures are worth.
// Usage: LMCommon_speculative_bench [--threads N] [--tokens N] [--drafts 2,4,...]
// The model folders are made once under $XDG_CACHE_HOME/orvane-bench (or
// /tmp/orvane-bench) by the tiny-model maker.
#include <LMText/families/dense/Llama.hpp>

#include <LMCommon/models/BaseConfiguration.hpp>
#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/speculative/SpeculativeTokenIterator.hpp>
#include <LMCommon/generation/TokenIterator.hpp>
#include <LMCommon/loading/WeightLoading.hpp>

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
#include <vector>

#include <BenchModels.hpp>
#include <BenchTiming.hpp>

namespace fs = std::filesystem;
using benchsupport::Clock;

namespace {

fs::path folderFor(std::int64_t layers) {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  fs::path root = cache && *cache ? fs::path(cache) / "orvane-bench" : fs::path("/tmp/orvane-bench");
  // The 24-layer folder is the one the Llama benchmark makes.
  fs::path folder =
      root / (layers == 24 ? std::string("llama-0.5b-q4") : "llama-0.5b-" + std::to_string(layers) + "layer-q4");
  if (!fs::exists(folder / "config.json")) {
    std::printf("making %s ...\n", folder.c_str());
    std::fflush(stdout);
    tinymodel::writeFolder(folder, benchsupport::halfBillionOptions(layers));
  }
  return folder;
}

std::string readFile(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

std::shared_ptr<LMText::LlamaModel> load(std::int64_t layers) {
  const fs::path folder = folderFor(layers);
  const auto json = LMCommon::JSON5Reader::parse(readFile(folder / "config.json"));
  const auto base = LMCommon::BaseConfiguration::decode(json);
  auto model = std::make_shared<LMText::LlamaModel>(LMText::LlamaConfiguration::decode(json));
  LMCommon::loadWeights(folder, *model, base.quantization(), base.perLayerQuantization(),
                        LMCommon::WeightFileSelection::automatic);
  model->train(false);
  return model;
}

LMCommon::LMInput prompt() {
  std::vector<std::int32_t> tokens;
  for (int i = 0; i < 32; ++i) tokens.push_back((i * 7919 + 13) % 300);
  return LMCommon::LMInput(arrays::Array(tokens));
}

struct Run {
  std::vector<std::int64_t> tokens;
  double decodeSeconds = 0;
};

// Times the next() calls only (the prompt is prepared at creation).
Run decode(LMCommon::TokenIteratorProtocol& iterator) {
  Run run;
  const auto start = Clock::now();
  while (auto token = iterator.next()) run.tokens.push_back(*token);
  run.decodeSeconds = benchsupport::secondsSince(start);
  return run;
}

void report(const char* name, std::int64_t drafts, const Run& run, const Run& plain,
            const LMCommon::SpeculativeDecodingTelemetry* telemetry) {
  const double rate = double(run.tokens.size()) / run.decodeSeconds;
  const double plainRate = double(plain.tokens.size()) / plain.decodeSeconds;
  std::printf("%-22s N=%-2lld %7.2f tok/s  x%.2f of plain", name, static_cast<long long>(drafts), rate,
              rate / plainRate);
  if (telemetry)
    std::printf("  | accepted %lld of %lld drafts (%.0f%%), %.2f tokens per main call",
                static_cast<long long>(telemetry->acceptedDraftTokenCount),
                static_cast<long long>(telemetry->draftTokenCount), 100 * telemetry->acceptanceRate(),
                telemetry->meanEmittedTokensPerTargetCall());
  if (run.tokens != plain.tokens) std::printf("  | TOKENS DIFFER FROM PLAIN GREEDY");
  std::printf("\n");
  std::fflush(stdout);
}

// Median time of one forward pass over `length` tokens after a 32-token
// prompt: what a verification of length - 1 drafts costs against one plain
// decode step.
double callSeconds(LMText::LlamaModel& model, std::int64_t length) {
  std::vector<double> times;
  for (int run = 0; run < 7; ++run) {
    auto caches = model.newCache(nullptr);
    arrays::eval({model.callAsFunction(arrays::expandDims(prompt().text.tokens, 0), &caches)});
    std::vector<std::int32_t> tokens(static_cast<std::size_t>(length), 17);
    const auto start = Clock::now();
    arrays::eval({model.callAsFunction(arrays::Array(tokens, {1, length}), &caches)});
    times.push_back(benchsupport::secondsSince(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t threads = 0;
  std::int64_t tokens = 64;
  std::vector<std::int64_t> draftCounts{2, 4, 6};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      threads = std::stoul(argv[++i]);
    } else if (arg == "--tokens" && i + 1 < argc) {
      tokens = std::stoll(argv[++i]);
    } else if (arg == "--drafts" && i + 1 < argc) {
      draftCounts.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) draftCounts.push_back(std::stoll(item));
    } else {
      std::fprintf(stderr, "usage: %s [--threads N] [--tokens N] [--drafts 2,4,...]\n", argv[0]);
      return 1;
    }
  }
  arrays::kernels::setThreadCount(threads);
  auto main = load(24);
  auto draft = load(2);
  std::printf("threads %zu, %lld tokens after a 32-token prompt, greedy\n", arrays::kernels::threadCount(),
              static_cast<long long>(tokens));

  for (std::int64_t length : {1, 2, 3, 5, 7})
    std::printf("main model call over %lld token(s): %6.1f ms\n", static_cast<long long>(length),
                1e3 * callSeconds(*main, length));
  std::printf("2-layer draft call over 1 token:   %6.1f ms\n", 1e3 * callSeconds(*draft, 1));

  LMCommon::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = tokens;

  LMCommon::TokenIterator plainIterator(prompt(), main, std::nullopt, std::nullopt, parameters);
  const Run plain = decode(plainIterator);
  report("plain", 0, plain, plain, nullptr);

  for (auto n : draftCounts) {
    LMCommon::SpeculativeTokenIterator iterator(prompt(), main, draft, std::nullopt, std::nullopt, std::nullopt,
                                                parameters, n);
    const Run run = decode(iterator);
    report("2-layer draft", n, run, plain, &iterator.telemetry());
  }
  for (auto n : draftCounts) {
    LMCommon::SpeculativeTokenIterator iterator(prompt(), main, main, std::nullopt, std::nullopt, std::nullopt,
                                                parameters, n);
    const Run run = decode(iterator);
    report("draft == main", n, run, plain, &iterator.telemetry());
  }
  // The plain run again: the machine is shared, so the spread between the
  // two plain figures shows how far to trust the ratios.
  LMCommon::TokenIterator again(prompt(), main, std::nullopt, std::nullopt, parameters);
  report("plain (again)", 0, decode(again), plain, nullptr);
  return 0;
}
