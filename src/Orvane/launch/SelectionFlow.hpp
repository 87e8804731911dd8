// The selection of the shown chat or session, and what follows a change of
// it: the work mode and the selections remembered for the next launch, the
// follow-ups cleared, the thread opened, its session's controller reopened,
// its model made the chat model when loaded, and the memory pass of the
// thread left behind started at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <OrvaneCore/ids/UUID.hpp>

namespace Orvane {

class AppState;
class LoadRoad;
class MemoryFlow;
class AgentFlow;
class ChatFlow;

class SelectionFlow {
 public:
  static constexpr std::string_view modeKey = "orvane.ui.mode";
  static constexpr std::string_view selectedChatKey = "orvane.ui.selectedChat";
  static constexpr std::string_view selectedSessionKey = "orvane.ui.selectedSession";

  // Observes the work mode and both selections of the state from now on.
  SelectionFlow(AppState& state, LoadRoad& loading, MemoryFlow& memory, AgentFlow& agent, ChatFlow& chat);
  SelectionFlow(const SelectionFlow&) = delete;
  SelectionFlow& operator=(const SelectionFlow&) = delete;

  // The work done whenever the active thread has changed.
  void selectionChanged();
  // Launch: the remembered mode and selections, written through the setters.
  void restoreSelection();
  // Launch, once the threads are loaded: drops a remembered selection whose
  // thread is gone, then prepares the active thread.
  void dropMissingSelections();

 private:
  void observeSelection();
  void writeDefault(std::string_view key, std::optional<std::string> text);
  void startMemoryExtractionNow(const std::optional<OrvaneCore::UUID>& thread);

  AppState& state_;
  LoadRoad& loading_;
  MemoryFlow& memory_;
  AgentFlow& agent_;
  ChatFlow& chat_;
};

}  // namespace Orvane
