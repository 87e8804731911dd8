// The shared handle on one loaded embedding model. Every use goes through it,
// one action at a time, served in the order the callers reached it; an action
// that suspends keeps its turn. Not reentrant: an action must take what it
// needs from the context it is given, never from this container.
#pragma once

#include <LMEmbedders/EmbedderModelContext.hpp>

#include <LMCommon/runtime/SendableBox.hpp>
#include <LMCommon/runtime/SerialAccessContainer.hpp>

#include <concepts>
#include <filesystem>
#include <memory>
#include <type_traits>
#include <utility>

namespace LMEmbedders {

class EmbedderModelContainer {
 public:
  explicit EmbedderModelContainer(EmbedderModelContext context) : context_(std::move(context)) {}
  EmbedderModelContainer(const EmbedderModelContainer&) = delete;
  EmbedderModelContainer& operator=(const EmbedderModelContainer&) = delete;

  // The action receives a copy of the context (the network, tokenizer and
  // pooling are shared); it may return a task. Its error passes on.
  template <class F>
  requires std::invocable<F&, EmbedderModelContext&> conc::Task<LMCommon::detail::BodyResult<F, EmbedderModelContext>>
  perform(F action) {
    return context_.read(std::move(action));
  }

  // The same with the context's model, tokenizer and pooling.
  template <class F>
  requires std::invocable<F&, EmbeddingModel&, const LMCommon::Tokenizer&, const Pooling&>
      conc::Task<LMCommon::detail::BodyResult<F, EmbeddingModel, const LMCommon::Tokenizer, const Pooling>> perform(
          F action) {
    co_return co_await context_.read([&](EmbedderModelContext& context) {
      return LMCommon::detail::invokeBody(action, *context.model, std::as_const(*context.tokenizer),
                                          std::as_const(*context.pooling));
    });
  }

  // `value` is moved into a one-shot box before the wait and taken out once
  // inside the turn, then handed to the action with the context.
  template <class V, class F>
  requires std::invocable<F&, EmbedderModelContext&, V&>
      conc::Task<LMCommon::detail::BodyResult<F, EmbedderModelContext, V>> perform(V value, F action) {
    LMCommon::SendableBox<V> box(std::move(value));
    co_return co_await context_.read(
        [&](EmbedderModelContext& context) -> conc::Task<LMCommon::detail::BodyResult<F, EmbedderModelContext, V>> {
          V taken = box.consume();
          co_return co_await LMCommon::detail::invokeBody(action, context, taken);
        });
  }

  // The action changes the stored context; what it changes is what every
  // later operation sees.
  template <class F>
  requires std::invocable<F&, EmbedderModelContext&> conc::Task<void> update(F action) {
    co_await context_.update([&](EmbedderModelContext& context) { action(context); });
  }

  conc::Task<LMCommon::ModelConfiguration> configuration();
  conc::Task<std::shared_ptr<LMCommon::Tokenizer>> tokenizer();
  // The pooling's strategy at the time of the read.
  conc::Task<PoolingStrategy> poolingStrategy();
  // Throw LMCommon::ModelConfiguration::DirectoryError while the
  // configuration names a repository.
  conc::Task<std::filesystem::path> modelDirectory();
  conc::Task<std::filesystem::path> tokenizerDirectory();

 private:
  LMCommon::SerialAccessContainer<EmbedderModelContext> context_;
};

}  // namespace LMEmbedders
