/*
 * Keeps the rest of the application in step with the work mode and the two selections, one for
 * chats and one for coding sessions. Writes to these properties reach the observers set up in the
 * constructor, which store a changed value as a default and, where the change concerns the current
 * mode, go on to selectionChanged. At launch restoreSelection writes the stored values through the
 * same setters, and dropMissingSelections must follow once the thread list is filled, since it
 * checks the ids against that list.
 */
#include <Orvane/launch/SelectionFlow.hpp>

#include <algorithm>
#include <exception>
#include <set>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/loading/LoadRoad.hpp>
#include <Orvane/memory/MemoryFlow.hpp>
#include <Orvane/state/AppState.hpp>

namespace Orvane {

using OrvaneCore::OrvaneModelID;

SelectionFlow::SelectionFlow(AppState& state, LoadRoad& loading, MemoryFlow& memory, AgentFlow& agent, ChatFlow& chat)
    : state_(state), loading_(loading), memory_(memory), agent_(agent), chat_(chat) {
  // The observers hold a plain pointer to this flow, so it must outlive every later write to the
  // three properties.
  observeSelection();
}

void SelectionFlow::observeSelection() {
  state_.chats.workMode.onWrite([this](const WorkMode& old) {
    auto& chats = state_.chats;
    const WorkMode mode = chats.workMode();
    if (mode == old) return;
    writeDefault(modeKey, std::string(rawValue(mode)));
    if (mode == WorkMode::code) agent_.didEnterCodeMode();
    // The mode is already the new one here, so the thread left behind is found through the old
    // mode. If it equals the active thread, for instance none on both sides, nothing needs
    // reopening.
    const std::optional<UUID> before = old == WorkMode::code ? chats.selectedSessionID() : chats.selectedChatID();
    if (before == state_.activeThreadID()) return;
    startMemoryExtractionNow(before);
    selectionChanged();
  });
  state_.chats.selectedChatID.onWrite([this](const std::optional<UUID>& old) {
    auto& chats = state_.chats;
    const std::optional<UUID> id = chats.selectedChatID();
    if (id == old) return;
    writeDefault(selectedChatKey, id ? std::optional(id->uuidString()) : std::nullopt);
    // In code mode a new chat selection is only remembered; the shown thread has not changed.
    if (chats.workMode() != WorkMode::chat) return;
    startMemoryExtractionNow(old);
    selectionChanged();
  });
  state_.chats.selectedSessionID.onWrite([this](const std::optional<UUID>& old) {
    auto& chats = state_.chats;
    const std::optional<UUID> id = chats.selectedSessionID();
    if (id == old) return;
    writeDefault(selectedSessionKey, id ? std::optional(id->uuidString()) : std::nullopt);
    if (chats.workMode() == WorkMode::code) selectionChanged();
  });
}

void SelectionFlow::writeDefault(std::string_view key, std::optional<std::string> text) {
  // A write that fails leaves the selection in memory; it is only not
  // remembered for the next launch.
  try {
    if (text) {
      state_.defaults().set(std::string(key), sys::SettingValue(std::move(*text)));
    } else {
      state_.defaults().remove(std::string(key));
    }
  } catch (const std::exception& e) {
    if (state_.log()) state_.log()->error("could not store " + std::string(key) + ": " + e.what());
  }
}

void SelectionFlow::startMemoryExtractionNow(const std::optional<UUID>& thread) {
  // Only a thread with an entry among the idle tasks has its extraction brought forward, with a
  // delay of zero.
  if (!thread || !state_.tasks.memoryIdleTasks.contains(*thread)) return;
  memory_.scheduleMemoryExtraction(*thread, conc::Duration::zero(), false);
}

void SelectionFlow::selectionChanged() {
  auto& tasks = state_.tasks;
  if (tasks.followUpTask) {
    tasks.followUpTask->cancel();
    tasks.followUpTask.reset();
  }
  state_.turn.followUps.set(std::nullopt);
  if (const auto active = state_.activeThreadID()) {
    state_.agents.unseenFinishedSessions.modify([&](std::set<UUID>& unseen) { unseen.erase(*active); });
    agent_.noteAgentUse(*active);
  }
  if (state_.store()) chat_.openActiveThread();
  agent_.reopenActiveSession();
  const auto thread = state_.selectedThread();
  // Without a thread or a model of its own, the chat model stays as it was. The same holds below
  // for a model that is not loaded: selecting a thread loads nothing here.
  if (!thread || !thread->modelID) return;
  const OrvaneModelID wanted(*thread->modelID);
  const auto& loaded = state_.models.loadedModels();
  const bool isLoaded = std::ranges::any_of(loaded, [&](const auto& m) { return m.request.modelID == wanted; });
  if (!isLoaded) return;
  state_.models.chatModelID.set(wanted);
  loading_.startMetricsPolling();
}

void SelectionFlow::restoreSelection() {
  auto& chats = state_.chats;
  const auto mode = state_.defaults().string(std::string(modeKey));
  // The mode goes first because the selection observers test it. Any stored text but "code", or
  // none, gives chat.
  chats.workMode.set(mode == "code" ? WorkMode::code : WorkMode::chat);
  const auto restored = [&](std::string_view key) -> std::optional<UUID> {
    const auto text = state_.defaults().string(std::string(key));
    return text ? UUID::parse(*text) : std::nullopt;
  };
  chats.selectedChatID.set(restored(selectedChatKey));
  chats.selectedSessionID.set(restored(selectedSessionKey));
}

void SelectionFlow::dropMissingSelections() {
  auto& chats = state_.chats;
  const auto present = [&](const std::optional<UUID>& id) {
    // Dereferences the id, so callers test it first.
    return std::ranges::any_of(chats.threads(), [&](const auto& t) { return t.id == *id; });
  };
  if (const auto id = chats.selectedChatID(); id && !present(id)) chats.selectedChatID.set(std::nullopt);
  if (const auto id = chats.selectedSessionID(); id && !present(id)) chats.selectedSessionID.set(std::nullopt);
  // A selection that survived caused no write, so no observer has run since the threads were
  // loaded.
  if (state_.activeThreadID()) selectionChanged();
}

}  // namespace Orvane
