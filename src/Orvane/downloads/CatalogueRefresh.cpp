// Counting the application's own network requests by kind, refreshing the
// model catalogue, rebuilding the entries the models views list, and the
// Hugging Face repository lookup.
#include <set>
#include <stdexcept>

#include <CatalogKit/CatalogueEntry.hpp>
#include <CatalogKit/CatalogueStore.hpp>
#include <CatalogKit/HFClient.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>

#include <Orvane/state/AppState.hpp>

namespace Orvane {

void AppState::beginNetworkActivity(NetworkActivity kind) {
  auto counts = downloads.networkActivity();
  counts[kind] += 1;
  downloads.networkActivity.set(std::move(counts));
}

void AppState::endNetworkActivity(NetworkActivity kind) {
  auto counts = downloads.networkActivity();
  const auto found = counts.find(kind);
  // A kind that is not counted counts as 1, so its end leaves no entry.
  const int left = (found == counts.end() ? 1 : found->second) - 1;
  if (left <= 0) {
    counts.erase(kind);
  } else {
    counts[kind] = left;
  }
  downloads.networkActivity.set(std::move(counts));
}

conc::Task<CatalogKit::CatalogueState> AppState::refreshCatalogue(bool force) {
  const auto store = services_.catalogueStore;
  if (!store) co_return downloads.catalogue();
  co_return co_await withNetworkActivity(NetworkActivity::catalogue, store->refresh(force));
}

void AppState::rebuildCatalogueEntries() {
  const auto& state = downloads.catalogue();
  if (!state.catalogue || !services_.hardware) {
    downloads.catalogueEntries.set({});
    return;
  }
  std::set<OrvaneCore::EngineID> installed;
  for (const auto& [engine, install] : models.engineInstalls()) installed.insert(engine);
  downloads.catalogueEntries.set(
      CatalogKit::CatalogueRanker::entries(*state.catalogue, *services_.hardware, installed, models.engineSupport()));
}

namespace {

// The detail and, when it can be read, the configuration; a configuration
// that cannot be fetched is no failure of the lookup.
conc::Task<std::pair<CatalogKit::HFRepoDetail, std::optional<CatalogKit::HFModelConfig>>> readRepository(
    std::shared_ptr<CatalogKit::HFClient> client, std::string repo) {
  auto detail = co_await client->repoDetail(repo);
  std::optional<CatalogKit::HFModelConfig> config;
  try {
    config = co_await client->modelConfig(repo);
  } catch (...) {
    config.reset();
  }
  co_return std::pair{std::move(detail), std::move(config)};
}

}  // namespace

conc::Task<std::pair<CatalogKit::HFRepoDetail, std::optional<CatalogKit::HFModelConfig>>> AppState::repositoryDetail(
    std::string repo) {
  const auto client = services_.hfClient;
  if (!client) throw std::logic_error("no Hugging Face client");
  co_return co_await withNetworkActivity(NetworkActivity::huggingFace, readRepository(client, std::move(repo)));
}

}  // namespace Orvane
