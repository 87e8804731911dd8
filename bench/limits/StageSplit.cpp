/*
 * Loads the model through the helper's backend, then works inside its container: a warm-up run,
 * one timed prompt, one untimed step and a timed run of greedy steps. The stage clock is stopped
 * after the prompt and started again for the steps, so each set of times covers one phase.
 * Printing waits until both are taken.
 */
#include "StageSplit.hpp"

#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/generation/TokenIterator.hpp>
#include <LMText/registry/LLMModelFactory.hpp>
#include <MLXHelperEngine/MLXBackend.hpp>
#include <MLXHelperEngine/ModelFamilies.hpp>
#include <arrays/Arrays.hpp>
#include <arrays/kernels/Parallel.hpp>
#include <arrays/kernels/StageClock.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace limits {
namespace {

using arrays::kernels::Stage;
using arrays::kernels::StageTimes;

// Blocks the caller until the task's result is there, so locals that a task's lambda captures by
// reference outlive the work.
template <class T>
T runOnExecutor(conc::Task<T> task) {
  return conc::spawn(conc::globalExecutor(), std::move(task)).get();
}

// Greedy, with the cache settings the helper gives every request.
LMCommon::GenerateParameters helperParameters(int maxTokens) {
  LMCommon::GenerateParameters p;
  p.temperature = 0;
  p.maxTokens = maxTokens;
  p.kvGroupSize = 64;
  p.quantizedKVStart = 0;
  return p;
}

// Ids fall in 10 to 299, so the model's vocabulary must reach that far. A seed gives the same
// prompt on every run.
arrays::Array randomPrompt(int tokens, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::int32_t> ids;
  for (int i = 0; i < tokens; ++i) ids.push_back(std::int32_t(10 + random() % 290));
  return arrays::Array(ids, {std::int64_t(ids.size())});
}

// `per` scales only the milliseconds; shares compare whole-run sums. With 8 threads, 2 s of wall
// time and 100 steps, a step is 20 ms, and a stage that took 4 of the 16 thread-seconds shows 25%.
void printRow(const char* what, const StageTimes& t, double per) {
  const double total = double(t.threads) * t.wall;
  std::printf("  %-12s %8.2f ms, %zu threads; share of all threads' time:", what, t.wall / per * 1e3, t.threads);
  for (std::size_t s = 0; s < arrays::kernels::kStageCount; ++s)
    std::printf(" %s %.1f%%", arrays::kernels::stageName(Stage(s)), 100 * t.seconds[s] / total);
  std::printf(", idle %.1f%%\n  %-12s %8s     on the model's thread (ms):", 100 * t.idle() / total, "", "");
  for (std::size_t s = 0; s < arrays::kernels::kStageCount; ++s)
    std::printf(" %s %.2f", arrays::kernels::stageName(Stage(s)), t.callerSeconds[s] / per * 1e3);
  std::printf("\n");
}

}  // namespace

void printStageSplit(const std::filesystem::path& folder, int promptTokens, int decodeTokens) {
  LMText::registerTrampolineModelFactory();
  MLXHelperCore::ModelLoadRequest request;
  request.modelDirectory = folder;
  request.contextLength = 4096;
  request.modelID = folder.filename().string();
  auto engine = runOnExecutor(
      MLXHelperEngine::MLXBackend::load(request, MLXHelperEngine::ModelFamilies::installed(), [](std::string_view) {}));
  runOnExecutor(engine->container()->perform([&](LMCommon::ModelContext& context) {
    // A first prompt and a few steps make every buffer the roads use.
    {
      LMCommon::TokenIterator warm(randomPrompt(promptTokens, 1), context.model, std::nullopt, helperParameters(8));
      while (warm.next()) {}
    }
    arrays::kernels::startStageClock();
    // Only this construction runs between start and stop, so the prompt row is its cost. The limit
    // is one above decodeTokens because one untimed next() comes before the timed ones: 32 timed
    // steps need 33 tokens.
    LMCommon::TokenIterator iterator(randomPrompt(promptTokens, 2), context.model, std::nullopt,
                                     helperParameters(decodeTokens + 1));
    const StageTimes prompt = arrays::kernels::stopStageClock();
    iterator.next();
    arrays::kernels::startStageClock();
    for (int i = 0; i < decodeTokens; ++i) iterator.next();
    const StageTimes decode = arrays::kernels::stopStageClock();
    printRow("decode step", decode, decodeTokens);
    printRow("prompt", prompt, 1);
    return 0;
  }));
  std::fflush(stdout);
}

}  // namespace limits
