/*
 * Takes a resolved model through planning, the memory check and a timed load, and returns it
 * running. ensureLoaded drives the steps: checkFit may register the load as pending and hand back
 * a ticket, and load must receive that ticket so that it is removed when the load ends. The load
 * runs as a task on the global executor while the request thread waits on a LoadWait shared with
 * the callbacks. Failures leave as APIError with a message for the client, except cancellation,
 * which passes through as it is.
 */
#include <APIServerKit/loading/AutoLoader.hpp>

#include <APIServerKit/server/RouteEnvironment.hpp>

#include <EngineKit/EngineEvent.hpp>
#include <EngineKit/EngineHost.hpp>
#include <OrvaneCore/text/ByteSize.hpp>
#include <conc/Executor.hpp>
#include <conc/TaskHandle.hpp>
#include <http/RequestContext.hpp>

#include <condition_variable>
#include <mutex>

namespace APIServerKit {

namespace {

// The task keeps the engine host alive for as long as the load runs, which
// may be longer than the request that started it.
conc::Task<EngineKit::LoadedModel> loadOn(std::shared_ptr<EngineKit::EngineHost> engines,
                                          EngineKit::LoadRequest request) {
  co_return co_await engines->load(std::move(request));
}

conc::Task<std::vector<EngineKit::LoadedModel>> loadedOn(std::shared_ptr<EngineKit::EngineHost> engines) {
  co_return co_await engines->loadedModels();
}

struct LoadWait {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool cancelled = false;
};

}  // namespace

APIError autoLoadOffError(const std::string& name) {
  return APIError::modelUnavailable(name +
                                        " isn't loaded and auto-load is off. Load it in Orvane, or turn on "
                                        "\"Auto-load models on request\" in Settings \u2192 Developer.",
                                    60);
}

// Reported as a server error, whereas the other three refusals say that the model is unavailable.
APIError preparationError(const std::string& name, const std::string& reason) {
  return APIError::serverError("Couldn't prepare " + name + " to load: " + reason);
}

APIError stillLoadingError(const std::string& name) {
  return APIError::modelUnavailable(name + " is still loading. Retry in a moment.", 15);
}

APIError loadFailureError(const std::string& name, const std::string& reason) {
  return APIError::modelUnavailable(name + " couldn't be loaded: " + reason, 60);
}

EngineKit::LoadedModel AutoLoader::ensureLoaded(const ResolvedModel& model, bool force) const {
  // A running model is returned before the setting is read, so it can be used with automatic
  // loading off.
  if (const auto* running = model.loaded()) return *running;
  // A model that isn't running must have a library entry here, since the pointer is dereferenced
  // unchecked.
  const StorageKit::LocalModel& local = *model.library();
  if (!force && !(enabled && enabled())) throw autoLoadOffError(local.displayName);
  LoadPlan plan;
  try {
    plan = planner->plan(local);
  } catch (const APIError&) {
    throw;
  } catch (const conc::CancellationError&) {
    throw;
  } catch (const std::exception& e) {
    throw preparationError(local.displayName, e.what());
  }
  const auto ticket = checkFit(plan, local.displayName);
  return load(plan, local.displayName, ticket);
}

std::optional<std::uint64_t> AutoLoader::checkFit(const LoadPlan& plan, const std::string& name) const {
  // With no estimate there is nothing to compare, so the load goes ahead without a ticket.
  if (!plan.fit) return std::nullopt;
  const std::string& wanted = plan.request.modelID.rawValue();
  const auto loaded = conc::spawn(conc::globalExecutor(), loadedOn(engines)).get();
  std::vector<std::string> otherIDs;
  std::vector<FitKit::FitResult> fits;
  for (const auto& model : loaded) {
    // The wanted model may have started since it was resolved; it must not count as its own
    // neighbour.
    if (model.request.modelID.rawValue() == wanted) continue;
    otherIDs.push_back(model.request.modelID.rawValue());
    // A model without an estimate is still named in the refusal but adds nothing to the sum.
    if (auto fit = planner->fit(model)) fits.push_back(*fit);
  }
  const auto hardware = planner->hardware();

  FitKit::MultiFit multiFit;
  if (pending) {
    auto outcome = pending->admit(wanted, *plan.fit, fits, otherIDs, hardware);
    // A ticket means the load was admitted; without one the sizes and the pending ids feed the
    // message below.
    if (outcome.ticket) return outcome.ticket;
    multiFit = outcome.multiFit;
    for (auto& id : outcome.pendingIDs) otherIDs.push_back(std::move(id));
  } else {
    multiFit = FitKit::FitEstimator::multiFit(fits, *plan.fit, hardware);
    if (multiFit.fits) return std::nullopt;
  }

  std::string message = name + " doesn't fit in memory";
  if (!otherIDs.empty()) {
    message += " alongside ";
    for (std::size_t i = 0; i < otherIDs.size(); ++i) message += (i ? ", " : "") + otherIDs[i];
  }
  message += ": it needs about " + OrvaneCore::ByteSize::formatBinary(multiFit.newBytes) + " and " +
             OrvaneCore::ByteSize::formatBinary(multiFit.overBudgetBytes()) +
             " more than is free. Unload a model and retry.";
  throw APIError::modelUnavailable(message, 30);
}

EngineKit::LoadedModel AutoLoader::load(const LoadPlan& plan, const std::string& name,
                                        std::optional<std::uint64_t> ticket) const {
  // Shared ownership, because on a timeout or cancellation this call returns while the callbacks
  // can still fire and use the state.
  auto wait = std::make_shared<LoadWait>();
  auto handle = conc::spawn(conc::globalExecutor(), loadOn(engines, plan.request));
  handle.onComplete([wait, pendingLoads = pending, ticket] {
    // Runs before done is set, so the ticket is gone by the time the waiting request goes on. The
    // captured copy of the registry lets this work after the loader itself is dropped.
    if (pendingLoads && ticket) pendingLoads->remove(*ticket);
    std::lock_guard lock(wait->mutex);
    wait->done = true;
    wait->changed.notify_all();
  });
  if (cancellation) {
    cancellation->onCancel([wait] {
      std::lock_guard lock(wait->mutex);
      wait->cancelled = true;
      wait->changed.notify_all();
    });
  }
  {
    std::unique_lock lock(wait->mutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The predicate is checked under the lock, so a load that ended before the wait began is
    // noticed at once, and a spurious wake-up doesn't end the wait.
    wait->changed.wait_until(lock, deadline, [&] { return wait->done || wait->cancelled; });
    // A finished load wins over a cancellation that arrived with it. Otherwise cancellation is
    // told apart from the time limit here.
    if (!wait->done) {
      if (wait->cancelled) throw conc::CancellationError();
      throw stillLoadingError(name);
    }
  }
  try {
    // The load is done by now, so this collects its result or rethrows its error.
    return handle.get();
  } catch (const APIError&) {
    throw;
  } catch (const EngineKit::EngineLoadError& e) {
    throw loadFailureError(name, e.error.message());
  } catch (const conc::CancellationError&) {
    throw;
  } catch (const std::exception& e) {
    throw loadFailureError(name, e.what());
  }
}

// The setting is read when ensureLoaded asks, not when the loader is built, and a missing settings
// function counts as off. The values follow the order of AutoLoader's fields, so reordering those
// means changing this list too.
AutoLoader serverAutoLoader(const RouteEnvironment& environment, std::shared_ptr<http::Cancellation> cancellation) {
  return AutoLoader{environment.engines,
                    environment.planner,
                    [settings = environment.settings] { return settings && settings().autoLoad; },
                    AutoLoader::defaultTimeout,
                    environment.pendingLoads,
                    std::move(cancellation)};
}

}  // namespace APIServerKit
