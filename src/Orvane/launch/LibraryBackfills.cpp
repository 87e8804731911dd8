// The application's side of the library backfills: each backfill that changed
// rows is followed by a refresh of the application's copy of the library; a
// failing backfill is logged and the next one still runs.
#include <Orvane/launch/LibraryBackfills.hpp>

#include <exception>

#include <StorageKit/ModelLibrary.hpp>

#include <Orvane/launch/LaunchFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>

namespace Orvane {

namespace {

// The library reads model files in a backfill: off the main executor.
conc::Task<std::vector<std::string>> runBackfill(LibraryBackfills::Backfill backfill) {
  co_await conc::hopTo(conc::globalExecutor());
  co_return backfill();
}

}  // namespace

conc::Task<void> LaunchFlow::backfillLibrary() {
  const auto library = state_.services().library;
  if (!library) co_return;
  // Named first: a temporary inside a co_await expression is not safe with
  // this compiler.
  LibraryBackfills backfills{
      [library] { return library->backfillReasoning(); }, [library] { return library->backfillNonChatRoles(); },
      [library] { return library->backfillKVLayouts(); }, [this] { return state_.flows().library.refreshLibrary(); }};
  co_await backfillLibrary(std::move(backfills));
}

conc::Task<void> LaunchFlow::backfillLibrary(LibraryBackfills backfills) {
  const auto self = state_.shared_from_this();
  struct Step {
    LibraryBackfills::Backfill* backfill;
    const char* name;
    const char* changedLine;  // before the count; none: nothing is logged
    const char* changedLineEnd;
  };
  const Step steps[] = {
      {&backfills.reasoning, "reasoning backfill", nullptr, nullptr},
      {&backfills.helperRoles, "helper backfill", "library: ", " imported model(s) marked embedding/reranking only"},
      {&backfills.kvLayouts, "KV layout backfill", "library: KV layout read for ", " model(s)"},
  };
  for (const Step& step : steps) {
    std::vector<std::string> changed;
    std::string failure;
    try {
      changed = co_await runBackfill(*step.backfill);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown error";
    }
    if (!failure.empty()) {
      if (state_.services().log) state_.services().log->error("library: " + std::string(step.name) + ": " + failure);
      continue;
    }
    if (changed.empty()) continue;
    if (step.changedLine && state_.services().log) {
      state_.services().log->info(step.changedLine + std::to_string(changed.size()) + step.changedLineEnd);
    }
    co_await backfills.refresh();
  }
}

}  // namespace Orvane
