// Decode and prompt speed of full-sized random-weight models of three shapes,
// with 1 thread and with all threads:
// - llama: 0.5B Llama-shaped (24 layers, hidden 896, 14 heads, 2 key/value
//   heads, feed-forward 4864, vocabulary 151936, tied head);
// - gemma3: Gemma-3-1B-shaped (26 layers, hidden 1152, 4 heads of 256, 1
//   key/value head, feed-forward 6912, vocabulary 262144, tied head, five
//   local layers of window 512 to one global layer);
// - qwen35: Qwen3.5-0.8B-shaped (24 layers, hidden 1024, every fourth layer
//   gated attention with 8 query heads of 256 over 2 key/value heads, the
//   others gated delta-net layers with 16 key and 16 value heads of 128,
//   feed-forward 3584, vocabulary 248320, tied head).
// Decoding reads every weight once per token, so beside each decode speed the
// program prints the weight bytes read per second and the memory read
// bandwidth measured in the same run with the same thread count (the machine
// is shared; compare the ratio, not the absolute figures). Two prompt
// figures: "prompt" is the road a request takes (the token iterator's
// prefill up to the first drawn token, greedy), "forward" one pass over the
// prompt that returns the logits of every position. The load average of the
// machine is printed beside each line.
// - tiny-llama: the tiny-model maker's own Llama (2 layers, hidden 64), where
//   the per-operation costs outside the kernels weigh most.
// Usage: LMText_decode_bench [tiny-llama|llama|gemma3|qwen35] [bf16|q4|q8 ...] [--threads N] [--decode N] [--prefill N]
// (llama in bfloat16 and 4-bit by default, the others in 4-bit). The model
// folders are made once under $XDG_CACHE_HOME/orvane-bench (or
// /tmp/orvane-bench) by the tiny-model maker.
#include <LMText/families/dense/Llama.hpp>
#include <LMText/families/gemma/Gemma3Text.hpp>
#include <LMText/families/hybrid/Qwen35.hpp>

#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/generation/TokenIterator.hpp>
#include <LMCommon/json/JSON5Reader.hpp>
#include <LMCommon/loading/WeightLoading.hpp>
#include <LMCommon/models/BaseConfiguration.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/kernels/Parallel.hpp>
#include <tinymodel/TinyModel.hpp>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <BenchTiming.hpp>

namespace fs = std::filesystem;
using benchsupport::Clock;

namespace {

std::string readFile(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

struct Loaded {
  std::shared_ptr<LMCommon::LanguageModel> model;
  double weightBytes = 0;
};

// Builds the model from the folder's configuration and loads its weights;
// the tied head shares the embedding's arrays, so each buffer counts once.
template <typename Model, typename Configuration>
Loaded loadAs(const fs::path& folder) {
  const auto json = LMCommon::JSON5Reader::parse(readFile(folder / "config.json"));
  const auto base = LMCommon::BaseConfiguration::decode(json);
  auto model = std::make_shared<Model>(Configuration::decode(json));
  LMCommon::loadWeights(folder, *model, base.quantization(), base.perLayerQuantization(),
                        LMCommon::WeightFileSelection::automatic);
  model->train(false);
  Loaded loaded;
  for (const auto& [name, array] : model->flattenedParameters())
    if (name.find("lm_head.") == std::string::npos) loaded.weightBytes += double(array.nbytes());
  loaded.model = model;
  return loaded;
}

struct Shape {
  std::string name;
  std::string folder;
  std::vector<std::string> defaultFormats;
  std::function<void(tinymodel::TinyModelOptions&)> size;
  std::function<void(const fs::path&)> adjustConfig;  // after the maker wrote the folder
  std::function<Loaded(const fs::path&)> load;
};

// The published Gemma 3 pattern, window and rotary settings in place of the
// tiny maker's test quirks.
void usePublishedGemma3Layout(const fs::path& folder) {
  std::ifstream in(folder / "config.json");
  auto json = nlohmann::ordered_json::parse(in);
  json["sliding_window"] = 512;
  json["sliding_window_pattern"] = 6;
  json["rope_local_base_freq"] = 10000.0;
  json["query_pre_attn_scalar"] = 256.0;
  json.erase("rope_scaling");
  std::ofstream(folder / "config.json", std::ios::trunc) << json.dump(1);
}

std::vector<Shape> shapes() {
  return {
      {"tiny-llama",
       "llama-tiny",
       {"f32"},
       [](tinymodel::TinyModelOptions&) {},  // the maker's own tiny sizes
       nullptr,
       loadAs<LMText::LlamaModel, LMText::LlamaConfiguration>},
      {"llama",
       "llama-0.5b",
       {"bf16", "q4"},
       [](tinymodel::TinyModelOptions& o) {
         o.hiddenSize = 896;
         o.layers = 24;
         o.attentionHeads = 14;
         o.kvHeads = 2;
         o.intermediateSize = 4864;
         o.vocabularySize = 151936;
         o.ropeTheta = 1000000.0f;
       },
       nullptr,
       loadAs<LMText::LlamaModel, LMText::LlamaConfiguration>},
      {"gemma3",
       "gemma3-1b",
       {"q4"},
       [](tinymodel::TinyModelOptions& o) {
         o.family = tinymodel::Family::gemma3;
         o.hiddenSize = 1152;
         o.layers = 26;
         o.attentionHeads = 4;
         o.kvHeads = 1;
         o.headDimensions = 256;
         o.intermediateSize = 6912;
         o.vocabularySize = 262144;
         o.ropeTheta = 1000000.0f;
         o.rmsNormEps = 1e-6;
       },
       usePublishedGemma3Layout,
       loadAs<LMText::Gemma3TextModel, LMText::Gemma3TextConfiguration>},
      {"qwen35",
       "qwen35-0.8b",
       {"q4"},
       [](tinymodel::TinyModelOptions& o) {
         o.family = tinymodel::Family::qwen35;
         o.hiddenSize = 1024;
         o.layers = 24;
         o.attentionHeads = 8;
         o.kvHeads = 2;
         o.headDimensions = 256;
         o.intermediateSize = 3584;
         o.vocabularySize = 248320;
         o.ropeTheta = 10000000.0f;
         o.rmsNormEps = 1e-6;
         o.convertedCheckpoint = true;
         o.linearKeyHeads = 16;
         o.linearValueHeads = 16;
         o.linearKeyHeadDim = 128;
         o.linearValueHeadDim = 128;
         o.fullAttentionInterval = 4;
       },
       nullptr,
       loadAs<LMText::Qwen35Model, LMText::Qwen35Configuration>},
  };
}

fs::path folderFor(const Shape& shape, tinymodel::WeightFormat format) {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  fs::path root = cache && *cache ? fs::path(cache) / "orvane-bench" : fs::path("/tmp/orvane-bench");
  fs::path folder = root / (shape.folder + "-" + tinymodel::formatName(format));
  if (!fs::exists(folder / "config.json")) {
    std::printf("making %s ...\n", folder.c_str());
    std::fflush(stdout);
    tinymodel::TinyModelOptions o;
    o.format = format;
    o.seed = 1;
    o.tieWordEmbeddings = true;
    shape.size(o);
    tinymodel::writeFolder(folder, o);
    if (shape.adjustConfig) shape.adjustConfig(folder);
  }
  return folder;
}

// Best-of-five read bandwidth over a buffer far larger than the caches, read
// by the array library's worker pool in the same way kernels split rows.
double readBandwidth() {
  const std::size_t words = (std::size_t(1) << 30) / sizeof(std::uint64_t);
  static std::vector<std::uint64_t> buffer(words, 1);
  double best = 1e30;
  for (int run = 0; run < 5; ++run) {
    std::vector<std::uint64_t> sums(1024, 0);
    const auto start = Clock::now();
    const std::size_t chunk = words / sums.size();
    arrays::kernels::parallelFor(sums.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t c = begin; c < end; ++c) {
        const std::uint64_t* p = buffer.data() + c * chunk;
        std::uint64_t a = 0, b = 0, d = 0, e = 0;
        for (std::size_t i = 0; i < chunk; i += 4) a += p[i], b += p[i + 1], d += p[i + 2], e += p[i + 3];
        sums[c] = a + b + d + e;
      }
    });
    benchmark::DoNotOptimize(sums.data());
    best = std::min(best, benchsupport::secondsSince(start));
  }
  return double(words * sizeof(std::uint64_t)) / best / 1e9;
}

std::vector<std::int32_t> promptOf(int length) {
  std::vector<std::int32_t> tokens;
  for (int i = 0; i < length; ++i) tokens.push_back((i * 7919 + 13) % 300);
  return tokens;
}

arrays::Array row(const std::vector<std::int32_t>& tokens) {
  return arrays::Array(tokens, {1, static_cast<std::int64_t>(tokens.size())});
}

// The one-minute load average, as a note of how busy the shared machine was.
std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string first;
  file >> first;
  return first.empty() ? "?" : first;
}

void run(const Loaded& loaded, const std::string& name, std::size_t threads, int prefillTokens, int decodeTokens) {
  arrays::kernels::setThreadCount(threads);
  const double bandwidth = readBandwidth();
  auto& model = *loaded.model;

  // The prompt road: fresh caches, the prompt through the token iterator up
  // to the first greedy token; best of three.
  LMCommon::GenerateParameters greedy;
  greedy.temperature = 0.0f;
  greedy.maxTokens = 1;
  const std::vector<std::int32_t> prompt = promptOf(prefillTokens);
  const arrays::Array promptTokens(prompt, {static_cast<std::int64_t>(prompt.size())});
  double road = 1e30;
  for (int r = 0; r < 3; ++r) {
    const auto start = Clock::now();
    LMCommon::TokenIterator iterator(promptTokens, loaded.model, std::nullopt, greedy);
    benchmark::DoNotOptimize(iterator.y().tokens.item<std::int32_t>());
    road = std::min(road, benchsupport::secondsSince(start));
  }

  // One pass over the prompt with fresh caches, logits of every position;
  // best of three.
  double prefill = 1e30;
  for (int r = 0; r < 3; ++r) {
    auto caches = model.newCache(nullptr);
    const auto start = Clock::now();
    arrays::Array logits = model.callAsFunction(row(prompt), &caches);
    arrays::eval({logits});
    prefill = std::min(prefill, benchsupport::secondsSince(start));
  }

  // Decode: a short prompt, then one token at a time; the median step.
  auto caches = model.newCache(nullptr);
  arrays::Array logits = model.callAsFunction(row(promptOf(16)), &caches);
  std::vector<double> steps;
  std::int32_t next = 1;
  for (int i = 0; i < decodeTokens; ++i) {
    const auto start = Clock::now();
    logits = model.callAsFunction(row({next}), &caches);
    next = arrays::astype(arrays::argmax(arrays::reshape(logits, {-1})), arrays::Dtype::Int32).item<std::int32_t>();
    steps.push_back(benchsupport::secondsSince(start));
  }
  std::sort(steps.begin(), steps.end());
  const double step = steps[steps.size() / 2];
  const double decodeRate = 1.0 / step;
  const double weightBandwidth = loaded.weightBytes * decodeRate / 1e9;
  std::printf(
      "%-5s threads %2zu | %4d-token prompt %8.1f tok/s (forward %8.1f) | decode %7.2f tok/s (best %7.2f) | "
      "weights %.3f GB/token -> %6.1f GB/s | memory read %6.1f GB/s | ratio %.2f | load %s\n",
      name.c_str(), threads, prefillTokens, prefillTokens / road, prefillTokens / prefill, decodeRate,
      1.0 / steps.front(), loaded.weightBytes / 1e9, weightBandwidth, bandwidth, weightBandwidth / bandwidth,
      loadAverage().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Shape> known = shapes();
  const Shape* shape = &known.front();
  std::vector<std::string> formats;
  std::vector<std::size_t> threadCounts;
  int prefillTokens = 128, decodeTokens = 32;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto named = std::find_if(known.begin(), known.end(), [&](const Shape& s) { return s.name == arg; });
    if (named != known.end())
      shape = &*named;
    else if (arg == "--threads" && i + 1 < argc)
      threadCounts.push_back(std::stoul(argv[++i]));
    else if (arg == "--decode" && i + 1 < argc)
      decodeTokens = std::stoi(argv[++i]);
    else if (arg == "--prefill" && i + 1 < argc)
      prefillTokens = std::stoi(argv[++i]);
    else
      formats.push_back(arg);
  }
  if (formats.empty()) formats = shape->defaultFormats;
  arrays::kernels::setThreadCount(0);
  if (threadCounts.empty()) threadCounts = {1, arrays::kernels::threadCount()};

  for (const auto& name : formats) {
    const auto format = tinymodel::formatFromName(name);
    if (!format) {
      std::fprintf(stderr, "unknown format %s (bf16, q4, q8, f32)\n", name.c_str());
      return 1;
    }
    const auto start = Clock::now();
    const Loaded loaded = shape->load(folderFor(*shape, *format));
    std::printf("%s %s: loaded %.3f GB of weights in %.1f s\n", shape->name.c_str(), name.c_str(),
                loaded.weightBytes / 1e9, benchsupport::secondsSince(start));
    for (auto threads : threadCounts) run(loaded, name, threads, prefillTokens, decodeTokens);
  }
  return 0;
}
