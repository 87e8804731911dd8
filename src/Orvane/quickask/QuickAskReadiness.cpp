/*
 * Gives back the loaded chat model at once if there is one; otherwise picks one from the library,
 * starts its load and polls the root state until a model, an error or a time-out ends the wait. A
 * load already showing when the question comes is waited for without picking or starting another,
 * and onLoading isn't called then.
 */
#include <Orvane/quickask/QuickAskReadiness.hpp>

#include <algorithm>
#include <optional>
#include <vector>

#include <ChatKit/jobs/QuickAsk.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <conc/Sleep.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/quickask/QuickAskError.hpp>
#include <Orvane/loading/LoadRoad.hpp>

namespace Orvane::QuickAskReadiness {

namespace {

bool isLoadingStatus(const std::optional<StatusItem>& status) {
  return status && std::holds_alternative<StatusItem::Loading>(status->value);
}

std::vector<ChatKit::QuickAsk::Candidate> candidates(const std::vector<StorageKit::LocalModel>& library) {
  std::vector<ChatKit::QuickAsk::Candidate> list;
  list.reserve(library.size());
  for (const auto& model : library) {
    // A model that also does embeddings or reranking isn't offered as a chat model, even if it can
    // chat.
    list.push_back({
        .id = model.id,
        .isChat = model.capabilities.chat && !model.capabilities.embeddings && !model.capabilities.rerank,
        .isAvailable = StorageKit::ModelLibrary::availability(model).isAvailable(),
        .lastUsedAt = model.lastUsedAt,
        .addedAt = model.addedAt,
    });
  }
  return list;
}

}  // namespace

conc::Task<EngineKit::LoadedModel> ensureChatModel(std::shared_ptr<AppState> state, LoadRoad& loading,
                                                   OnLoading onLoading, StartLoad startLoad) {
  if (auto loaded = state->loadedChatModel()) co_return *loaded;
  const auto initial = state->status.status();
  if (!isLoadingStatus(initial)) {
    const auto library = state->models.libraryModels();
    const auto picked = ChatKit::QuickAsk::pickModel(candidates(library));
    const auto model = picked ? std::ranges::find(library, *picked, &StorageKit::LocalModel::id) : library.end();
    if (model == library.end()) {
      // With no usable library model the on-device one is tried; it counts only if a chat model is
      // loaded right afterwards.
      if (loading.useAppleOnDeviceModel())
        if (auto loaded = state->loadedChatModel()) co_return *loaded;
      throw QuickAskError(QuickAskError::Case::noModel);
    }
    const StorageKit::LocalModel chosen = *model;
    if (onLoading) onLoading(chosen.displayName);
    if (startLoad)
      startLoad(*state, chosen);
    else
      loading.loadModel(chosen);
  }

  auto& clock = state->clock();
  bool sawLoading = isLoadingStatus(state->status.status());
  const auto start = clock.now();
  while (!state->loadedChatModel()) {
    co_await conc::sleepFor(pollInterval, clock);
    const auto& status = state->status.status();
    sawLoading = sawLoading || isLoadingStatus(status);
    // A different error counts at once, an unchanged one only after a load was seen: with an old
    // error A, A still showing is skipped, while B, or loading and then A, ends the wait.
    if (status && status->isError() && (sawLoading || status != initial))
      throw QuickAskError::loadFailed(status->errorValue()->message());
    // At 16 s the wait ends if no load was seen, but goes on if one was, until 600 s have passed.
    const auto waited = clock.now() - start;
    if ((waited > unseenLoadLimit && !sawLoading) || waited > loadLimit)
      throw QuickAskError::loadFailed(std::string(timedOutMessage));
  }
  co_return *state->loadedChatModel();
}

}  // namespace Orvane::QuickAskReadiness
