// The checkpoint list sheet of the active session: its checkpoints newest
// first with their size or contents, "Checkpoint Now", and the rewind
// confirmation, which lists the files the user changed since (read from the
// checkpoint store when "Rewind…" is clicked) and offers to keep or
// overwrite them. The rewind itself runs in the root state.
#pragma once

#include <optional>
#include <vector>

#include <AgentKit/checkpoints/CheckpointStore.hpp>
#include <ChatKit/records/StoredCheckpoint.hpp>

#include <Orvane/Views/agent/AgentFaceModel.hpp>

namespace OrvaneViews {

class CheckpointListModel final : public OrvaneViews::AgentFaceModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
 public:
  CheckpointListModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, QObject* parent = nullptr);

  Q_INVOKABLE void checkpointNow();
  // Reads the conflicts of the checkpoint and shows the confirmation.
  Q_INVOKABLE void beginRewind(qint64 seq);
  // Starts the rewind and ends the confirmation; the sheet then closes.
  Q_INVOKABLE void rewind(bool overwrite);
  Q_INVOKABLE void cancelRewind();

  // The confirmation's texts for a checkpoint and its conflicts.
  static QString confirmTitle(const ChatKit::StoredCheckpoint& checkpoint);
  static QString confirmMessage(const std::vector<AgentKit::RewindConflict>& conflicts, bool gitRepository);

 private:
  QVariantMap read() const override;
  std::optional<ChatKit::StoredCheckpoint> confirming_;
  std::vector<AgentKit::RewindConflict> conflicts_;
};

}  // namespace OrvaneViews
