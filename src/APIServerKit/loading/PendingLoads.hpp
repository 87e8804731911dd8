// The automatic loads still under way, with their memory estimates. The fit
// check and the load are separate steps, so a load that has passed its check
// but not finished must count against the memory of the next check; without
// this, two requests for two different models could both pass and load side
// by side. One instance is shared by every request of a server.
#pragma once

#include <APIServerKit/loading/LoadPlanner.hpp>

#include <FitKit/FitEstimator.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace APIServerKit {

class PendingLoads {
 public:
  struct Entry {
    std::string modelID;
    FitKit::FitResult fit;
  };

  // Runs the fit of `fit` beside `loadedFits` and every pending load of
  // another model whose id is not in `loadedIDs` (it has finished and is
  // counted there), and registers the load when it fits, in one step.
  // Returns the ticket of the registered load, or the fit that failed with
  // the ids of the pending models it counted.
  struct Outcome {
    std::optional<std::uint64_t> ticket;
    FitKit::MultiFit multiFit;
    std::vector<std::string> pendingIDs;
  };
  Outcome admit(const std::string& modelID, const FitKit::FitResult& fit, std::vector<FitKit::FitResult> loadedFits,
                const std::vector<std::string>& loadedIDs, const HardwareKit::HardwareSnapshot& hardware);

  void remove(std::uint64_t ticket);
  std::vector<Entry> entries() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 1;
};

}  // namespace APIServerKit
