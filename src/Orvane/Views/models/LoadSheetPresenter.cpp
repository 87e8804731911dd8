/*
 * Keeps one load sheet model per pending load: every refresh compares the root state's pending
 * load with the last one shown and swaps the sheet only when they differ.
 */
#include <Orvane/Views/models/LoadSheetPresenter.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/models/LoadSheetModel.hpp>
#include <Orvane/Views/qt/StateBridge.hpp>

namespace OrvaneViews {

LoadSheetPresenter::LoadSheetPresenter(Orvane::AppState& state, Orvane::LoadRoad& loading, QObject* parent)
    : QObject(parent), state_(state), loading_(loading) {
  bridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { refresh(); });
  bridge_->refresh();
}

LoadSheetPresenter::~LoadSheetPresenter() { delete sheet_.data(); }

LoadSheetModel* LoadSheetPresenter::sheet() const { return sheet_.data(); }

void LoadSheetPresenter::refresh() {
  const auto& pending = state_.models.pendingLoad();
  if (pending == shown_) return;
  // Recorded so that a refresh caused by other state returns early and leaves the open sheet, with
  // its edits, alone.
  shown_ = pending;
  // The old sheet goes once the view has let go of it.
  if (sheet_) sheet_->deleteLater();
  sheet_ = pending ? new LoadSheetModel(state_, loading_, *pending, this) : nullptr;
  Q_EMIT sheetChanged();
}

}  // namespace OrvaneViews

#include "moc_LoadSheetPresenter.cpp"
