/*
 * Turns the tool calls of the shown chat's messages into nested maps that QML can read. Each read
 * first indexes the tool results by call id, then walks the messages and joins every call with its
 * live entry and its stored result. toolCallRow() makes a row's face from the three, and rowMap()
 * flattens that face into named keys. The class holds no rows of its own between reads.
 */
#include <Orvane/Views/agent/ToolCallsModel.hpp>

#include <unordered_map>

#include <ChatKit/records/StoredMessage.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/agent/ShownDiffList.hpp>
#include <Orvane/Views/agent/ToolCallRow.hpp>
#include <Orvane/agent/AgentController.hpp>

namespace OrvaneViews {

namespace {

using Status = ToolCallRowFace::Status;

// The switch has no default, so a compiler that warns about unhandled enum values points here when
// a state is added. A value outside the list gives a null string.
QString toolStatusName(Status status) {
  switch (status) {
    case Status::none: return QStringLiteral("none");
    case Status::running: return QStringLiteral("running");
    case Status::done: return QStringLiteral("done");
    case Status::failed: return QStringLiteral("failed");
    case Status::refused: return QStringLiteral("refused");
    case Status::skipped: return QStringLiteral("skipped");
    case Status::error: return QStringLiteral("error");
  }
  return {};
}

// The chip's word and tint name ("orange", "coral", "card"); none for the
// other states.
std::pair<QString, QString> toolStatusChip(Status status) {
  switch (status) {
    case Status::failed: return {QStringLiteral("Failed"), QStringLiteral("orange")};
    case Status::refused: return {QStringLiteral("Refused"), QStringLiteral("coral")};
    case Status::skipped: return {QStringLiteral("Skipped"), QStringLiteral("card")};
    case Status::error: return {QStringLiteral("Error"), QStringLiteral("orange")};
    default: return {};
  }
}

// Writes all three keys even without a diff, so QML finds false, an empty list and empty text
// rather than undefined. Serves both a row's own diff and each patch file's.
void putDiff(QVariantMap& map, const std::optional<ShownDiff>& diff) {
  map.insert(QStringLiteral("hasDiff"), diff.has_value());
  map.insert(QStringLiteral("diffRows"), diff ? diffRowList(*diff) : QVariantList());
  map.insert(QStringLiteral("diffMore"), diff ? diffMoreText(*diff) : QString());
}

}  // namespace

ToolCallsModel::ToolCallsModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, QObject* parent)
    : AgentFaceModel(state, agentFlow, parent) {
  // Called from this constructor's body, where virtual calls already reach this class's read();
  // from the base constructor they would not.
  start();
}

QVariantMap ToolCallsModel::rowMap(const ToolCallRowFace& row) {
  QVariantMap map;
  map.insert(QStringLiteral("icon"), qtText(row.icon));
  map.insert(QStringLiteral("title"), qtText(row.title));
  map.insert(QStringLiteral("status"), toolStatusName(row.status));
  const auto [chip, tint] = toolStatusChip(row.status);
  map.insert(QStringLiteral("chip"), chip);
  map.insert(QStringLiteral("chipTint"), tint);
  putDiff(map, row.diff);
  QVariantList files;
  for (const auto& file : row.patchFiles) {
    QVariantMap entry{{QStringLiteral("title"), qtText(file.title)}};
    putDiff(entry, file.diff);
    files.append(entry);
  }
  map.insert(QStringLiteral("patchFiles"), files);
  QVariantList subs;
  for (const auto& sub : row.subSessions) {
    // hasSummary keeps a missing summary apart from an empty one, since the text is "" in both
    // cases.
    subs.append(QVariantMap{{QStringLiteral("index"), static_cast<int>(sub.index)},
                            {QStringLiteral("task"), qtText(sub.task)},
                            {QStringLiteral("hasSummary"), sub.summary.has_value()},
                            {QStringLiteral("summary"), qtText(sub.summary.value_or(""))}});
  }
  map.insert(QStringLiteral("subSessions"), subs);
  // The flag is needed for the same reason: output that is present but still empty reads as ""
  // too. hasBox does this for the box.
  map.insert(QStringLiteral("hasLiveOutput"), row.liveOutput.has_value());
  map.insert(QStringLiteral("liveOutput"), qtText(row.liveOutput.value_or("")));
  map.insert(QStringLiteral("hasBox"), row.box.has_value());
  map.insert(QStringLiteral("box"), qtText(row.box.value_or("")));
  return map;
}

QVariantMap ToolCallsModel::read() const {
  const auto& messages = state_.chats.messages();
  // Stands in when there is no agent, so every lookup below misses and the rows rest on the stored
  // messages alone.
  const std::map<std::string, Orvane::AgentCallState> noCalls;
  const auto& calls = agent_ ? agent_->calls() : noCalls;
  // The first tool result of each call id, in the chat's order.
  std::unordered_map<std::string, const ChatKit::StoredMessage*> results;
  // try_emplace leaves an existing entry alone, so of two results for one id the earlier message
  // stays. The map points into `messages`, which must not change before the rows are built.
  for (const auto& message : messages) {
    if (message.role == EngineKit::ChatRole::tool && message.toolCallID)
      results.try_emplace(*message.toolCallID, &message);
  }
  QVariantMap rows;
  for (const auto& message : messages) {
    const auto toolCalls = message.toolCalls();
    // Such messages get no key at all, so rows[messageID] is undefined for them in QML.
    if (toolCalls.empty()) continue;
    QVariantList list;
    for (const auto& call : toolCalls) {
      // Either lookup may miss, and the row is built all the same: a call that is live but has no
      // result message yet passes its live entry and null.
      const auto live = calls.find(call.id);
      const auto result = results.find(call.id);
      list.append(rowMap(toolCallRow(call, live == calls.end() ? nullptr : &live->second,
                                     result == results.end() ? nullptr : result->second)));
    }
    rows.insert(qtText(message.id.uuidString()), list);
  }
  return {{QStringLiteral("rows"), rows}};
}

}  // namespace OrvaneViews

#include "moc_ToolCallsModel.cpp"
