/*
 * Each accessor queues a small lambda on the serial container, so it waits its turn behind earlier
 * actions. The lambdas return by value, so a result stays usable after the turn has ended.
 */
#include <LMEmbedders/EmbedderModelContainer.hpp>

namespace LMEmbedders {

conc::Task<LMCommon::ModelConfiguration> EmbedderModelContainer::configuration() {
  co_return co_await context_.read([](EmbedderModelContext& context) { return context.configuration; });
}

conc::Task<std::shared_ptr<LMCommon::Tokenizer>> EmbedderModelContainer::tokenizer() {
  // Returns another owner of the same tokenizer, so it stays alive even if an update later
  // replaces the context's pointer.
  co_return co_await context_.read([](EmbedderModelContext& context) { return context.tokenizer; });
}

conc::Task<PoolingStrategy> EmbedderModelContainer::poolingStrategy() {
  // Reads through the pooling pointer, so the context must have been built with a non-null one.
  co_return co_await context_.read([](EmbedderModelContext& context) { return context.pooling->strategy; });
}

conc::Task<std::filesystem::path> EmbedderModelContainer::modelDirectory() {
  co_return co_await context_.read(
      [](EmbedderModelContext& context) { return context.configuration.modelDirectory(); });
}

conc::Task<std::filesystem::path> EmbedderModelContainer::tokenizerDirectory() {
  co_return co_await context_.read(
      [](EmbedderModelContext& context) { return context.configuration.tokenizerDirectory(); });
}

}  // namespace LMEmbedders
