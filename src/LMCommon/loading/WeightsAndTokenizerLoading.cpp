/*
 * Runs the weight load in this coroutine with the tokenizer load as a child task beside it, and
 * joins the child on both the success and the failure path.
 */
#include <LMCommon/loading/WeightsAndTokenizerLoading.hpp>

#include <LMCommon/loading/WeightLoading.hpp>

#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>

#include <exception>

namespace LMCommon {

conc::Task<std::shared_ptr<Tokenizer>> loadWeightsAndTokenizer(
    ResolvedModelConfiguration configuration, BaseLanguageModel& model,
    std::optional<BaseConfiguration::PerLayerQuantization> perLayerQuantization,
    std::shared_ptr<const TokenizerLoader> tokenizerLoader) {
  auto tokenizerTask =
      co_await conc::spawnChild(conc::globalExecutor(), tokenizerLoader->load(configuration.tokenizerDirectory));
  // A catch handler cannot contain co_await, so the failure is kept here and dealt with after the
  // handler has ended.
  std::exception_ptr weightsError;
  try {
    co_await loadWeightsAsync(configuration.modelDirectory, model, std::nullopt, std::move(perLayerQuantization),
                              configuration.weightFileSelection);
  } catch (...) {
    weightsError = std::current_exception();
  }
  if (weightsError) {
    tokenizerTask.cancel();
    // The child's own outcome is dropped, so it cannot replace the weights' failure.
    try {
      (void)co_await tokenizerTask;
    } catch (...) {}
    std::rethrow_exception(weightsError);
  }
  co_return co_await tokenizerTask;
}

}  // namespace LMCommon
