// Single-token decoding of a Qwen3-Next-shaped float16 model with random
// weights (12 layers, hidden 1024, every fourth layer gated attention with 8
// query heads of 128 over 2 key/value heads, the others gated delta-net layers
// with 8 key and 16 value heads of 128, 32 experts of width 256 with 4 per
// token beside a shared expert of 512, vocabulary 32000): milliseconds per
// token through the compiled decode segments and through the ordinary
// forward, from the same prefilled caches, and the weight bytes each token
// reads per second against the machine's read bandwidth on the same cores
// (decoding reads every weight it uses once per token; the machine is
// shared, so compare the ratio, not the absolute figures).
// Usage: LMText_qwen3next_bench [--decode N]
#include "../limits/MachineLimits.hpp"

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/families/hybrid/Qwen3Next.hpp>

#include <LMCommon/json/PlainValue.hpp>

#include <arrays/Arrays.hpp>

#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using arrays::Array;

const char* const shape = R"({
  "hidden_size": 1024, "num_hidden_layers": 12, "intermediate_size": 2048, "num_attention_heads": 8,
  "num_key_value_heads": 2, "head_dim": 128, "linear_num_key_heads": 8, "linear_num_value_heads": 16,
  "linear_key_head_dim": 128, "linear_value_head_dim": 128, "linear_conv_kernel_dim": 4, "num_experts": 32,
  "num_experts_per_tok": 4, "decoder_sparse_step": 1, "moe_intermediate_size": 256,
  "shared_expert_intermediate_size": 512, "rms_norm_eps": 1e-6, "vocab_size": 32000,
  "partial_rotary_factor": 0.25, "full_attention_interval": 4})";

std::vector<int> allowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cores;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) cores.push_back(c);
  return cores;
}

// The bytes one decode step reads: every weight but the embedding table (one
// row) and the routed experts (k of E).
double bytesPerToken(const LMText::Qwen3NextModel& model) {
  const auto& c = model.configuration();
  double bytes = 0;
  for (const auto& [key, array] : model.flattenedParameters()) {
    if (key.find("embed_tokens") != std::string::npos) continue;
    const double share = key.find("switch_mlp") != std::string::npos
                             ? static_cast<double>(c.numExpertsPerTok) / static_cast<double>(c.numExperts)
                             : 1.0;
    bytes += share * static_cast<double>(array.nbytes());
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  int decode = 48;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--decode") == 0) decode = std::atoi(argv[i + 1]);

  LMText::Qwen3NextModel model(LMText::Qwen3NextConfiguration::decode(LMCommon::PlainValue::parse(shape)));
  std::map<std::string, Array> values;
  for (const auto& [key, array] : model.flattenedParameters())
    values[key] = arrays::multiply(arrays::random::normal(array.shape(), arrays::Dtype::Float32, 0.0f, 1.0f,
                                                          arrays::random::key(values.size() + 1)),
                                   Array(key.find("norm") != std::string::npos ? 0.05f : 0.02f));
  for (auto& [key, array] : values) {
    if (key.find("norm") != std::string::npos) array = arrays::add(array, Array(1.0f));
    if (key.find("A_log") == std::string::npos && key.find("dt_bias") == std::string::npos)
      array = arrays::astype(array, arrays::Dtype::Float16);
  }
  model.update(values);
  model.train(false);
  auto& inner = model.inner();

  std::vector<std::int32_t> prompt;
  for (int i = 0; i < 32; ++i) prompt.push_back((i * 7919 + 13) % 32000);
  const Array promptIds(prompt, {1, static_cast<std::int64_t>(prompt.size())});

  // The same prefill twice, then the same tokens through each road.
  auto timeDecode = [&](bool compiled) {
    auto caches = model.newCache(nullptr);
    arrays::eval(model.callAsFunction(promptIds, &caches));
    const auto start = Clock::now();
    for (int step = 0; step < decode; ++step) {
      const Array token(std::vector<std::int32_t>{(step * 31 + 7) % 32000}, {1, 1});
      const Array h = inner(token, &caches, compiled);
      arrays::eval(LMText::applyLinear(model, "lm_head", h));
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / decode;
  };
  timeDecode(true);  // the first run compiles the segments
  const double ordinary = timeDecode(false);
  const double compiled = timeDecode(true);

  const double bytes = bytesPerToken(model);
  const double bandwidth = limits::readBandwidth(allowedCores());
  std::printf("qwen3_next f16  weights read per token %.1f MB  read bandwidth %.1f GB/s\n", bytes / 1e6, bandwidth);
  std::printf("  compiled segments %.2f ms/token  %.2f GB/s of weights (%.0f%% of bandwidth)\n", compiled * 1e3,
              bytes / compiled / 1e9, 100.0 * bytes / compiled / 1e9 / bandwidth);
  std::printf("  ordinary forward  %.2f ms/token  %.2f GB/s of weights (%.0f%% of bandwidth)\n", ordinary * 1e3,
              bytes / ordinary / 1e9, 100.0 * bytes / ordinary / 1e9 / bandwidth);
  std::printf("  segments compiled: %lld of %lld\n", static_cast<long long>(inner.compiledSegments().compiledCount()),
              static_cast<long long>(inner.compiledSegments().count()));
  return 0;
}
