/*
 * Decides the memory question by estimating each loaded model against the given hardware snapshot
 * and passing those estimates, with the new model's own, to one combined fit.
 */
#include <Orvane/loading/LoadedFits.hpp>

#include <FitKit/FitEstimator.hpp>

#include <Orvane/server/AppLoadPlanner.hpp>

namespace Orvane {

conc::Task<bool> fitsBesideLoaded(std::vector<EngineKit::LoadedModel> loaded, FitKit::FitResult fit,
                                  HardwareKit::HardwareSnapshot hardware) {
  // The rest runs on the shared pool, since estimating reads model files; the parameters are taken
  // by value so that they outlive the hop.
  co_await conc::hopTo(conc::globalExecutor());
  AppLoadPlanner planner(hardware, AppLoadPlanner::Defaults{});
  std::vector<FitKit::FitResult> fits;
  for (const auto& model : loaded) {
    if (model.isAppleFoundation) continue;
    if (auto estimate = planner.fit(model)) fits.push_back(std::move(*estimate));
  }
  co_return FitKit::FitEstimator::multiFit(fits, fit, hardware).fits;
}

}  // namespace Orvane
