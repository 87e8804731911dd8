/*
 * Builds the property map that the checkpoint sheet draws and runs its rewind in two steps.
 * beginRewind() finds a checkpoint by seq and keeps a copy of it together with its conflicts,
 * read() turns that pair into the confirmation texts, and rewind() or cancelRewind() ends the
 * confirmation. confirming_ alone decides whether a confirmation is open; conflicts_ has meaning
 * only while it is set. The work itself is handed to agentFlow_, and the methods that change
 * confirming_ call refresh() afterwards.
 */
#include <Orvane/Views/agent/CheckpointListModel.hpp>

#include <AgentKit/checkpoints/CheckpointManifest.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/agent/AgentDates.hpp>
#include <Orvane/agent/AgentController.hpp>
#include <Orvane/agent/AgentFlow.hpp>

namespace OrvaneViews {

CheckpointListModel::CheckpointListModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, QObject* parent)
    : AgentFaceModel(state, agentFlow, parent) {
  // By now the object is a CheckpointListModel, so a virtual call made from start() reaches the
  // read() below; from the base constructor it would not.
  start();
}

QString CheckpointListModel::confirmTitle(const ChatKit::StoredCheckpoint& checkpoint) {
  return QStringLiteral("Rewind to \u201C%1\u201D?")
      .arg(checkpoint.label ? qtText(*checkpoint.label) : QStringLiteral("this checkpoint"));
}

QString CheckpointListModel::confirmMessage(const std::vector<AgentKit::RewindConflict>& conflicts,
                                            bool gitRepository) {
  QStringList paragraphs{
      QStringLiteral("Messages after this point are hidden, and the files Orvane changed go back to how they were.")};
  if (!conflicts.empty()) {
    const auto count = conflicts.size();
    QStringList paths;
    // Names at most five paths but counts them all: 7 conflicts give "You changed 7 of these files
    // since: a, b, c, d, e, ….".
    for (std::size_t i = 0; i < std::min<std::size_t>(count, 5); ++i) paths.append(qtText(conflicts[i].relPath));
    // The last three values go in through one arg() call, so a path that itself contains text such
    // as %4 is not taken for a placeholder.
    paragraphs.append(QStringLiteral("You changed %1 of these file%2 since: %3%4.")
                          .arg(static_cast<qulonglong>(count))
                          .arg(count == 1 ? QString() : QStringLiteral("s"), paths.join(QStringLiteral(", ")),
                               count > 5 ? QStringLiteral(", \u2026") : QString()));
  }
  if (gitRepository) {
    paragraphs.append(
        QStringLiteral("This folder uses git. To keep a copy first, run: git stash   (or: git add -A && "
                       "git commit -m \"before rewind\")"));
  }
  return paragraphs.join(QStringLiteral("\n\n"));
}

QVariantMap CheckpointListModel::read() const {
  QVariantMap face;
  face.insert(QStringLiteral("present"), agent_ != nullptr);
  // Without an agent the map holds only "present", so that key has to be checked before the others
  // are used.
  if (!agent_) return face;
  const auto& agent = *agent_;
  face.insert(
      QStringLiteral("explanation"),
      QStringLiteral("Rewinding restores the files Orvane changed in %1 and hides the messages after that point.")
          .arg(qtText(agent.root.url().filename().string())));
  face.insert(QStringLiteral("canWork"), !agent.isRunning());
  const auto& checkpoints = agent.checkpoints();
  const auto& contents = agent.checkpointContents();
  face.insert(QStringLiteral("empty"), checkpoints.empty());
  QVariantList rows;
  // The rows keep the controller's order; nothing is sorted here.
  for (const auto& checkpoint : checkpoints) {
    const auto summary = contents.find(checkpoint.seq);
    // A checkpoint without a contents entry for its seq shows its size instead.
    const auto what = summary != contents.end() ? summary->second : AgentKit::byteCountText(checkpoint.bytes);
    rows.append(
        QVariantMap{{QStringLiteral("seq"), static_cast<qlonglong>(checkpoint.seq)},
                    {QStringLiteral("title"), checkpoint.label ? qtText(*checkpoint.label)
                                                               : QStringLiteral("Checkpoint %1").arg(checkpoint.seq)},
                    {QStringLiteral("detail"),
                     agentSheetDateText(checkpoint.createdAt) + QStringLiteral(" \u00B7 ") + qtText(what)}});
  }
  face.insert(QStringLiteral("rows"), rows);
  face.insert(QStringLiteral("confirming"), confirming_.has_value());
  if (confirming_) {
    face.insert(QStringLiteral("confirmTitle"), confirmTitle(*confirming_));
    face.insert(QStringLiteral("confirmMessage"), confirmMessage(conflicts_, agent.isGitRepository()));
    face.insert(QStringLiteral("hasConflicts"), !conflicts_.empty());
  }
  return face;
}

void CheckpointListModel::checkpointNow() { agentFlow_.makeCheckpoint(); }

void CheckpointListModel::beginRewind(qint64 seq) {
  if (!agent_) return;
  const auto& checkpoints = agent_->checkpoints();
  const auto found = std::ranges::find(checkpoints, static_cast<std::int64_t>(seq), &ChatKit::StoredCheckpoint::seq);
  // A seq that is no longer in the list changes nothing, not even a confirmation that is already
  // open.
  if (found == checkpoints.end()) return;
  conflicts_ = agent_->checkpointStore->conflicts(found->seq);
  // Kept by value, so the open confirmation does not depend on the controller's list staying the
  // same.
  confirming_ = *found;
  refresh();
}

void CheckpointListModel::rewind(bool overwrite) {
  if (!confirming_) return;
  const auto checkpoint = *confirming_;
  // Cleared before the flow is called, so a second rewind() returns at the check above; the local
  // copy keeps the checkpoint for the call.
  confirming_.reset();
  agentFlow_.rewind(checkpoint, overwrite);
  refresh();
}

void CheckpointListModel::cancelRewind() {
  confirming_.reset();
  refresh();
}

}  // namespace OrvaneViews

#include "moc_CheckpointListModel.cpp"
