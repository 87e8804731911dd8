// The library's three backfills, run once per launch in a fixed order:
// whether a model reasons, whether an imported model only embeds or reranks,
// and the KV-cache layout the fit estimate needs. Each returns the ids of the
// models whose rows it changed and may throw a database error.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <conc/Task.hpp>

namespace Orvane {

struct LibraryBackfills {
  using Backfill = std::function<std::vector<std::string>()>;
  Backfill reasoning;
  Backfill helperRoles;
  Backfill kvLayouts;
  // Brings the application's copy of the library up to date.
  std::function<conc::Task<void>()> refresh;
};

}  // namespace Orvane
