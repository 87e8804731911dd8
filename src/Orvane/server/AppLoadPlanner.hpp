// The application's load planner for the local server: turns a library model
// into a complete load request with the server's own defaults (context, KV
// cache type, slots, llama.cpp tuning) and a memory estimate, and estimates
// the memory of a model already running. Each model file's memory profile is
// kept once read, so a fit check never inspects the file again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include <APIServerKit/loading/LoadPlanner.hpp>
#include <EngineKit/LoadRequest.hpp>
#include <FitKit/ModelMemoryProfile.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <OrvaneCore/ids/KVQuant.hpp>

namespace Orvane {

class AppSettings;

class AppLoadPlanner final : public APIServerKit::LoadPlanner {
 public:
  struct Defaults {
    std::int64_t context = 0;                      // 0 or less: automatic
    std::optional<OrvaneCore::KVQuant> kvQuant;    // none: automatic
    std::int64_t parallelSlots = 1;                // for engines with several slots
    std::optional<EngineKit::LlamaTuning> tuning;  // llama.cpp loads only

    // What the settings make of them: the effective context and KV type, the
    // server's slots and the llama.cpp tuning.
    static Defaults from(const AppSettings& settings);
    bool operator==(const Defaults&) const = default;
  };

  AppLoadPlanner(HardwareKit::HardwareSnapshot snapshot, Defaults defaults);

  // Read by every plan begun afterwards; a plan under way keeps its copy.
  void setDefaults(Defaults defaults);
  Defaults defaults() const;

  // Throws what reading the model's files throws.
  APIServerKit::LoadPlan plan(const StorageKit::LocalModel& model) override;
  std::optional<FitKit::FitResult> fit(const EngineKit::LoadedModel& model) override;
  HardwareKit::HardwareSnapshot hardware() override { return snapshot_; }

 private:
  void storeProfile(const std::filesystem::path& url, const FitKit::ModelMemoryProfile& profile);
  std::optional<FitKit::ModelMemoryProfile> cachedProfile(const std::filesystem::path& url) const;

  const HardwareKit::HardwareSnapshot snapshot_;
  mutable std::mutex defaultsMutex_;
  Defaults defaults_;
  mutable std::mutex profilesMutex_;
  std::map<std::filesystem::path, FitKit::ModelMemoryProfile> profiles_;
};

}  // namespace Orvane
