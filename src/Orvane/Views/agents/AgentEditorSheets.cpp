/*
 * Keeps track of the two sheet models and swaps one for the other. Opening either schedules any
 * existing model for deletion, makes the new one through the makers with this object as parent,
 * and listens for its closed signal. A start picked in the new-agent sheet goes to a delayed task
 * that opens the editor, and opening a sheet directly cancels that task, so the latest request
 * wins.
 */
#include <Orvane/Views/agents/AgentEditorSheets.hpp>

#include <chrono>

#include <conc/Sleep.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/agents/AgentEditorModel.hpp>
#include <Orvane/Views/agents/NewAgentSheetModel.hpp>

namespace OrvaneViews {

namespace {

// The arguments are taken by value because they must live in the coroutine's frame across the
// wait.
conc::Task<void> runAgentSheetHandOver(std::shared_ptr<Orvane::AppState> state, std::weak_ptr<bool> alive,
                                       std::function<void()> open) {
  try {
    co_await conc::sleepFor(std::chrono::milliseconds(AgentEditorSheets::handOverMilliseconds), state->clock());
  } catch (const conc::CancellationError&) {
    co_return;
  }
  // The wait can end normally just before a cancel or the owner's destruction, and open() uses a
  // captured pointer to that owner.
  if (co_await conc::isCancelled() || alive.expired()) co_return;
  open();
}

}  // namespace

AgentEditorSheets::AgentEditorSheets(Orvane::AppState& state, Orvane::AgentFlow& agent, Orvane::LibraryFlow& library,
                                     Makers makers, QObject* parent)
    : QObject(parent), state_(state), makers_(std::move(makers)) {
  if (!makers_.editor)
    makers_.editor = [&state, &agent](Orvane::EditedAgent edited, QObject* owner) {
      return new AgentEditorModel(state, agent, std::move(edited), owner);
    };
  if (!makers_.newAgent)
    makers_.newAgent = [&state, &agent, &library](std::function<void(Orvane::EditedAgent)> choose, QObject* owner) {
      return new NewAgentSheetModel(state, agent, library, std::move(choose), owner);
    };
}

AgentEditorSheets::~AgentEditorSheets() {
  if (pending_) pending_->cancel();
}

AgentEditorModel* AgentEditorSheets::editor() const { return editor_.data(); }
NewAgentSheetModel* AgentEditorSheets::newAgentSheet() const { return newAgent_.data(); }

void AgentEditorSheets::openEditor(Orvane::EditedAgent edited) {
  if (pending_) pending_->cancel();
  pending_.reset();
  if (newAgent_) newAgent_->deleteLater();
  if (editor_) editor_->deleteLater();
  editor_ = makers_.editor(std::move(edited), this);
  connect(editor_.data(), &AgentEditorModel::closed, this, &AgentEditorSheets::editorClosed);
  Q_EMIT sheetsChanged();
}

void AgentEditorSheets::openNewAgentSheet() {
  if (pending_) pending_->cancel();
  pending_.reset();
  if (editor_) editor_->deleteLater();
  if (newAgent_) newAgent_->deleteLater();
  newAgent_ = makers_.newAgent([this](Orvane::EditedAgent edited) { handOver(std::move(edited)); }, this);
  connect(newAgent_.data(), &NewAgentSheetModel::closed, this, &AgentEditorSheets::newAgentSheetClosed);
  Q_EMIT sheetsChanged();
}

void AgentEditorSheets::handOver(Orvane::EditedAgent edited) {
  if (pending_) pending_->cancel();
  pending_ = conc::spawn(state_.mainExecutor(), runAgentSheetHandOver(state_.shared_from_this(), alive_,
                                                                      [this, edited = std::move(edited)]() mutable {
                                                                        // Dropped first, or openEditor would cancel the very
                                                                        // task it is running in.
                                                                        pending_.reset();
                                                                        openEditor(std::move(edited));
                                                                      }));
}

void AgentEditorSheets::editorClosed() {
  // A second report of the same close finds nothing and emits nothing.
  if (!editor_) return;
  // This can run inside the model's own closed signal, so deletion waits for the event loop;
  // clearing the pointer makes the getter null before sheetsChanged.
  editor_->deleteLater();
  editor_.clear();
  Q_EMIT sheetsChanged();
}

void AgentEditorSheets::newAgentSheetClosed() {
  if (!newAgent_) return;
  newAgent_->deleteLater();
  newAgent_.clear();
  Q_EMIT sheetsChanged();
}

}  // namespace OrvaneViews

#include "moc_AgentEditorSheets.cpp"
