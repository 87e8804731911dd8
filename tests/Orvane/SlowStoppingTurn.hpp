// A turn of a real coding-agent controller whose work takes no notice of a
// stop and ends only when the test lets it go: a turn that takes its time to
// wind down. What it does on its way out runs just before it ends.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include <EngineKit/LoadedModel.hpp>
#include <conc/Continuation.hpp>
#include <conc/Task.hpp>

#include <Orvane/agent/AgentController.hpp>

namespace TestSupport {

class SlowStoppingTurn {
 public:
  void start(Orvane::AgentController& controller, std::function<void()> onWayOut = {}) {
    onWayOut_ = std::move(onWayOut);
    EngineKit::LoadedModel model;
    model.request.modelID = OrvaneCore::OrvaneModelID("slow-stopping");
    Orvane::AgentRunSettings settings;
    settings.modelID = model.request.modelID;
    controller.runTurn(model, std::move(settings),
                       [this](const Orvane::AgentController::SessionPointer&) { return work(this); });
  }
  // The work has begun and waits to be let go.
  bool working() const { return waiting_.has_value(); }
  void letGo() {
    if (!waiting_) return;
    const auto waiting = *waiting_;
    waiting_.reset();
    waiting.resume(true);
  }

 private:
  static conc::Task<void> work(SlowStoppingTurn* self) {
    co_await conc::withContinuation<bool>([self](conc::Resumer<bool> r) { self->waiting_ = r; });
    if (self->onWayOut_) self->onWayOut_();
  }
  std::optional<conc::Resumer<bool>> waiting_;
  std::function<void()> onWayOut_;
};

}  // namespace TestSupport
