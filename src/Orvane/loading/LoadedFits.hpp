// Whether one more model fits in memory beside the models already loaded:
// the loaded models are estimated from their files (read on the shared pool;
// the on-device model, a file that cannot be read and one without a memory
// profile are left out) and weighed together with the new model's estimate.
#pragma once

#include <vector>

#include <EngineKit/LoadedModel.hpp>
#include <FitKit/FitResult.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <conc/Task.hpp>

namespace Orvane {

conc::Task<bool> fitsBesideLoaded(std::vector<EngineKit::LoadedModel> loaded, FitKit::FitResult fit,
                                  HardwareKit::HardwareSnapshot hardware);

}  // namespace Orvane
