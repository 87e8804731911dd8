// The model catalogue as the application keeps it: refreshing it, rebuilding
// the entries the models views list (after the catalogue or the engines'
// support changed), and looking up a Hugging Face repository.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <CatalogKit/CatalogueStore.hpp>
#include <CatalogKit/HFModelConfig.hpp>
#include <CatalogKit/HFRepoDetail.hpp>
#include <conc/Task.hpp>

namespace Orvane {

class AppState;
class NetworkRequests;

class CatalogueFlow {
 public:
  // Rebuilds the entries whenever the catalogue or the engines' support
  // changes from now on.
  CatalogueFlow(AppState& state, NetworkRequests& network);
  CatalogueFlow(const CatalogueFlow&) = delete;
  CatalogueFlow& operator=(const CatalogueFlow&) = delete;

  // Fetches the catalogue when forced or stale, keeps what the store then
  // holds in the state and returns it (a failed fetch keeps the last copy and
  // says why); holds the state while it runs.
  conc::Task<CatalogKit::CatalogueState> refreshCatalogue(bool force);
  void rebuildCatalogueEntries();
  conc::Task<std::pair<CatalogKit::HFRepoDetail, std::optional<CatalogKit::HFModelConfig>>> repositoryDetail(
      std::string repo);

 private:
  AppState& state_;
  NetworkRequests& network_;
};

}  // namespace Orvane
