// The shared handle on one loaded model. Every user reaches the model through
// it, one operation at a time, served in the order they asked; each reading
// operation works on a copy of the context (the network itself is shared).
#pragma once

#include <LMCommon/generation/GenerateParameters.hpp>
#include <LMCommon/cache/KVCacheStatus.hpp>
#include <LMCommon/input/LMInput.hpp>
#include <LMCommon/models/ModelContext.hpp>
#include <LMCommon/runtime/SendableBox.hpp>
#include <LMCommon/runtime/SerialAccessContainer.hpp>
#include <LMCommon/input/UserInput.hpp>

#include <concepts>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace LMCommon {

class ModelContainer {
 public:
  // A value handed to perform that is moved into the action exactly once.
  template <class V>
  struct NonSendable {
    V value;
  };
  template <class V>
  static NonSendable<std::decay_t<V>> nonSendable(V&& value) {
    return {std::forward<V>(value)};
  }

  explicit ModelContainer(ModelContext context) : context_(std::move(context)) {}
  ModelContainer(const ModelContainer&) = delete;
  ModelContainer& operator=(const ModelContainer&) = delete;

  conc::Task<ModelConfiguration> configuration();
  conc::Task<std::shared_ptr<UserInputProcessor>> processor();
  conc::Task<std::shared_ptr<Tokenizer>> tokenizer();
  // Throw ModelConfiguration::DirectoryError while the configuration still
  // names a repository.
  conc::Task<std::filesystem::path> modelDirectory();
  conc::Task<std::filesystem::path> tokenizerDirectory();

  // Runs `action` (a plain function or one that returns a task) on a copy of
  // the context while holding the lock; assignments to the copy are not kept.
  // The lock is released on return and on error, and the error rethrown.
  // An action must not use this container again (it would wait for itself).
  template <class F>
  requires std::invocable<F&, ModelContext&> conc::Task<detail::BodyResult<F, ModelContext>> perform(F action) {
    return context_.read(std::move(action));
  }

  // The same with the context's model and tokenizer (a loaded context always
  // holds both).
  template <class F>
  requires std::invocable<F&, LanguageModel&, const Tokenizer&>
      conc::Task<std::invoke_result_t<F&, LanguageModel&, const Tokenizer&>> perform(F action) {
    return context_.read([action = std::move(action)](ModelContext& context) mutable {
      return action(*context.model, *context.tokenizer);
    });
  }

  // The same with a value passed third.
  template <class V, class F>
  requires std::invocable<F&, LanguageModel&, const Tokenizer&, V&>
      conc::Task<std::invoke_result_t<F&, LanguageModel&, const Tokenizer&, V&>> perform(V values, F action) {
    return context_.read([values = std::move(values), action = std::move(action)](ModelContext& context) mutable {
      return action(*context.model, *context.tokenizer, values);
    });
  }

  // A copy of the context and a value; the action may return a task.
  template <class V, class F>
  requires std::invocable<F&, ModelContext&, V&> conc::Task<detail::BodyResult<F, ModelContext, V>> perform(V values,
                                                                                                            F action) {
    co_return co_await context_.read(
        [&](ModelContext& context) { return detail::invokeBody(action, context, values); });
  }

  // The value goes into a one-shot box before waiting for the lock and is
  // taken out once inside it.
  template <class V, class F>
  requires std::invocable<F&, ModelContext&, V&> conc::Task<detail::BodyResult<F, ModelContext, V>> perform(
      NonSendable<V> value, F action) {
    SendableBox<V> box(std::move(value.value));
    co_return co_await context_.read([&](ModelContext& context) -> conc::Task<detail::BodyResult<F, ModelContext, V>> {
      V taken = box.consume();
      co_return co_await detail::invokeBody(action, context, taken);
    });
  }

  // Runs `action` on the stored context itself: what it replaces is what
  // every later operation sees.
  template <class F>
  requires std::invocable<F&, ModelContext&> conc::Task<void> update(F action) {
    co_await context_.update([&](ModelContext& context) { action(context); });
  }

  // The processor is taken under the lock; it runs after the lock is freed.
  conc::Task<LMInput> prepare(UserInput input);
  // Special tokens added.
  conc::Task<std::vector<TokenID>> encode(std::string text);
  // Special tokens kept.
  conc::Task<std::string> decode(std::vector<TokenID> tokenIds);
  // Renders the chat template with no tools and no additional context.
  conc::Task<std::vector<TokenID>> applyChatTemplate(std::vector<std::map<std::string, std::string>> messages);
  // The model's planned cache status for `parameters`, in one operation.
  conc::Task<KVCacheStatus> cacheStatus(std::optional<GenerateParameters> parameters);

 private:
  SerialAccessContainer<ModelContext> context_;
};

}  // namespace LMCommon
