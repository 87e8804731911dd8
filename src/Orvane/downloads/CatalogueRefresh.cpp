// Refreshing the model catalogue, rebuilding the entries the models views
// list, and the Hugging Face repository lookup.
#include <set>
#include <stdexcept>

#include <CatalogKit/CatalogueEntry.hpp>
#include <CatalogKit/CatalogueStore.hpp>
#include <CatalogKit/HFClient.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/downloads/CatalogueFlow.hpp>
#include <Orvane/downloads/NetworkRequests.hpp>

namespace Orvane {

CatalogueFlow::CatalogueFlow(AppState& state, NetworkRequests& network) : state_(state), network_(network) {
  // Any write of the catalogue rebuilds the entries, so a refresh need not do it itself.
  state_.downloads.catalogue.onWrite([this](const auto&) { rebuildCatalogueEntries(); });
  state_.models.engineSupport.onWrite([this](const CatalogKit::EngineSupport& old) {
    // The handler receives the old value, while the state already holds the new one; an equal
    // write costs no rebuild.
    if (!(state_.models.engineSupport() == old)) rebuildCatalogueEntries();
  });
}

conc::Task<CatalogKit::CatalogueState> CatalogueFlow::refreshCatalogue(bool force) {
  // Held across the suspension below, since the state is written after the fetch returns.
  const auto held = state_.shared_from_this();
  // Without a store, the catalogue already in the state is written back and returned.
  auto refreshed = state_.downloads.catalogue();
  if (const auto store = state_.catalogueStore())
    refreshed = co_await network_.withNetworkActivity(NetworkActivity::catalogue, store->refresh(force));
  state_.downloads.catalogue.set(refreshed);
  co_return refreshed;
}

void CatalogueFlow::rebuildCatalogueEntries() {
  const auto& state = state_.downloads.catalogue();
  // The ranking needs both the catalogue and the hardware; while either is missing the list is
  // emptied rather than left showing old entries.
  if (!state.catalogue || !state_.hardware()) {
    state_.downloads.catalogueEntries.set({});
    return;
  }
  // Only the engines' ids matter to the ranking here, so the details of each install are dropped.
  std::set<OrvaneCore::EngineID> installed;
  for (const auto& [engine, install] : state_.models.engineInstalls()) installed.insert(engine);
  state_.downloads.catalogueEntries.set(CatalogKit::CatalogueRanker::entries(*state.catalogue, *state_.hardware(),
                                                                             installed, state_.models.engineSupport()));
}

namespace {

// The detail and, when it can be read, the configuration; a configuration
// that cannot be fetched is no failure of the lookup.
conc::Task<std::pair<CatalogKit::HFRepoDetail, std::optional<CatalogKit::HFModelConfig>>> readRepository(
    std::shared_ptr<CatalogKit::HFClient> client, std::string repo) {
  // A failure here leaves the function and fails the whole lookup, unlike one in the configuration
  // below.
  auto detail = co_await client->repoDetail(repo);
  std::optional<CatalogKit::HFModelConfig> config;
  try {
    config = co_await client->modelConfig(repo);
  } catch (...) {
    // The caller sees an empty configuration whatever the cause was, so it must handle a detail
    // that comes alone.
    config.reset();
  }
  co_return std::pair{std::move(detail), std::move(config)};
}

}  // namespace

conc::Task<std::pair<CatalogKit::HFRepoDetail, std::optional<CatalogKit::HFModelConfig>>>
CatalogueFlow::repositoryDetail(std::string repo) {
  const auto client = state_.hfClient();
  // Thrown when the task runs, not when it is created, if the coroutine starts lazily; either way
  // it reaches the caller through the awaited task.
  if (!client) throw std::logic_error("no Hugging Face client");
  co_return co_await network_.withNetworkActivity(NetworkActivity::huggingFace,
                                                  readRepository(client, std::move(repo)));
}

}  // namespace Orvane
