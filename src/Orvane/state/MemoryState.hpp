// The root state's memory bookkeeping and helper models.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <ChatKit/memory/MemoryItem.hpp>
#include <OrvaneCore/ids/OrvaneModelID.hpp>

#include <Orvane/state/AppStateTypes.hpp>
#include <Orvane/state/Observed.hpp>

namespace Orvane {

struct MemoryState {
  explicit MemoryState(ObservationRegistrar& r) : registrar(r) {}
  ObservationRegistrar& registrar;

  std::set<UUID> memoryExtracting;
  std::map<UUID, int> memoryTries;
  // Set when the quit flush starts: from then on nothing waits for a chat to
  // fall quiet, so no timer outlives the application.
  bool quitFlushStarted = false;
  Observed<std::int64_t> memoryVersion{registrar, "memoryVersion", 0};
  // The memories recalled for a reply, by the reply's message id.
  Observed<std::map<UUID, std::vector<ChatKit::MemoryItem>>> memoryUsed{registrar, "memoryUsed"};
};

struct HelperModelsState {
  explicit HelperModelsState(ObservationRegistrar& r) : registrar(r) {}
  ObservationRegistrar& registrar;

  std::unordered_map<OrvaneCore::OrvaneModelID, int> helperModelsInUse;
  std::unordered_set<OrvaneCore::OrvaneModelID> helperModelsLoaded;
  Observed<std::optional<std::string>> helperFallbackNote{registrar, "helperFallbackNote"};
  Observed<bool> visionHelperBusy{registrar, "visionHelperBusy", false};
  Observed<std::optional<std::string>> visionHelperName{registrar, "visionHelperName"};
};

}  // namespace Orvane
