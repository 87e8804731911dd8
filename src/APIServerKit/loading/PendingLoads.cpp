/*
 * Decides whether a new load fits in memory beside the loaded models and the loads still in
 * progress, and keeps a ticketed entry for each load it accepts. An entry counts in later checks
 * until its ticket is passed to `remove`, so the ticket has to be given back even when the load
 * fails.
 */
#include <APIServerKit/loading/PendingLoads.hpp>

#include <algorithm>

namespace APIServerKit {

PendingLoads::Outcome PendingLoads::admit(const std::string& modelID, const FitKit::FitResult& fit,
                                          std::vector<FitKit::FitResult> loadedFits,
                                          const std::vector<std::string>& loadedIDs,
                                          const HardwareKit::HardwareSnapshot& hardware) {
  Outcome outcome;
  // Held through the scan, the fit and the insertion: if it were released in between, two callers
  // could both fit against the same entries.
  std::lock_guard lock(mutex_);
  for (const auto& [ticket, entry] : entries_) {
    // The engine host joins equal loads of one model, so a pending load of
    // the same model, or of one counted twice, is not added again.
    if (entry.modelID == modelID) continue;
    if (std::find(loadedIDs.begin(), loadedIDs.end(), entry.modelID) != loadedIDs.end()) continue;
    if (std::find(outcome.pendingIDs.begin(), outcome.pendingIDs.end(), entry.modelID) != outcome.pendingIDs.end())
      continue;
    outcome.pendingIDs.push_back(entry.modelID);
    loadedFits.push_back(entry.fit);
  }
  outcome.multiFit = FitKit::FitEstimator::multiFit(loadedFits, fit, hardware);
  if (outcome.multiFit.fits) {
    // Ticket numbers only rise, so a late or repeated `remove` can't erase another load's entry.
    outcome.ticket = next_++;
    entries_.emplace(*outcome.ticket, Entry{modelID, fit});
  }
  return outcome;
}

void PendingLoads::remove(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  entries_.erase(ticket);
}

std::vector<PendingLoads::Entry> PendingLoads::entries() const {
  std::lock_guard lock(mutex_);
  std::vector<Entry> out;
  for (const auto& [ticket, entry] : entries_) out.push_back(entry);
  return out;
}

}  // namespace APIServerKit
