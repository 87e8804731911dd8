// The root state's catalogue and downloads.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <CatalogKit/CatalogueEntry.hpp>
#include <CatalogKit/CatalogueStore.hpp>
#include <DownloadKit/DownloadJob.hpp>

#include <Orvane/state/AppStateTypes.hpp>
#include <Orvane/state/Observed.hpp>

namespace Orvane {

struct DownloadsState {
  explicit DownloadsState(ObservationRegistrar& r) : registrar(r) {}
  // Must stay above the properties, whose initialisers use it in declaration order. The registrar
  // is borrowed, so its owner has to keep it alive while this state is in use.
  ObservationRegistrar& registrar;

  Observed<CatalogKit::CatalogueState> catalogue{registrar, "catalogue"};
  Observed<std::vector<CatalogKit::CatalogueEntry>> catalogueEntries{registrar, "catalogueEntries"};
  Observed<std::vector<DownloadKit::DownloadJob>> downloadJobs{registrar, "downloadJobs"};
  // Kept apart from downloadJobs and registered under its own name, so progress can be set without
  // replacing the job list. A job may have no entry here, so look keys up with that in mind.
  Observed<std::unordered_map<std::string, DownloadKit::DownloadProgress>> downloadProgress{registrar,
                                                                                            "downloadProgress"};
  Observed<std::unordered_map<NetworkActivity, int>> networkActivity{registrar, "networkActivity"};
  Observed<std::optional<std::string>> lastFailedDownloadID{registrar, "lastFailedDownloadID"};
};

}  // namespace Orvane
