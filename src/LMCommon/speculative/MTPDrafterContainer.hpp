// The shared handle on one loaded multi-token-prediction drafter: every use
// goes through it, one at a time, in the order callers reached it, so the
// drafter is never used by two tasks at once.
#pragma once

#include <LMCommon/speculative/MTPDrafter.hpp>
#include <LMCommon/runtime/SerialAccessContainer.hpp>

#include <concepts>
#include <utility>

namespace LMCommon {

class MTPDrafterContainer {
 public:
  explicit MTPDrafterContainer(MTPDrafterContext context) : context(std::move(context)) {}
  MTPDrafterContainer(const MTPDrafterContainer&) = delete;
  MTPDrafterContainer& operator=(const MTPDrafterContainer&) = delete;

  // A copy of the context's configuration.
  conc::Task<ModelConfiguration> configuration();

  // Runs `action` with the context under the container's lock and returns
  // its result; its error passes on. It may return a task.
  template <class F>
  requires std::invocable<F&, MTPDrafterContext&> conc::Task<detail::BodyResult<F, MTPDrafterContext>> perform(
      F action) {
    return context.read(std::move(action));
  }

  SerialAccessContainer<MTPDrafterContext> context;
};

}  // namespace LMCommon
