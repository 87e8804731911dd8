// How the application would load a library model on this machine: the load
// request it would use and, when it can estimate it, the model's memory need.
// The automatic loader reads it; the application supplies the planner.
#pragma once

#include <EngineKit/LoadRequest.hpp>
#include <EngineKit/LoadedModel.hpp>
#include <FitKit/FitResult.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <StorageKit/LocalModel.hpp>

#include <optional>

namespace APIServerKit {

struct LoadPlan {
  EngineKit::LoadRequest request;
  // Absent when the planner has no estimate for this model.
  std::optional<FitKit::FitResult> fit;

  bool operator==(const LoadPlan&) const = default;
};

// Called from request threads, which may block in it; implementations
// guard their own state.
class LoadPlanner {
 public:
  virtual ~LoadPlanner() = default;
  // May throw; an APIError reaches the client unchanged.
  virtual LoadPlan plan(const StorageKit::LocalModel& model) = 0;
  // A running model's estimate at its own load request; never throws.
  virtual std::optional<FitKit::FitResult> fit(const EngineKit::LoadedModel& model) = 0;
  virtual HardwareKit::HardwareSnapshot hardware() = 0;
};

}  // namespace APIServerKit
