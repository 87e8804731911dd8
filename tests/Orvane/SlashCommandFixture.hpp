// The root state with a stored chat (two messages) and a coding session of a
// project in the home folder, its real agent controller, the llama-server
// stand-in as the chat model (a coding model of the library, so that the
// agent's turns run on it). The application's data folder is the fixture's
// own, so the user's agents, commands and skills folders are empty ones.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "CodingSessionsFixture.hpp"

namespace slashcommandtest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using OrvaneCore::UUID;

// Writes a text file, making its folders.
inline void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

struct SlashFixture : codingsessionstest::SessionsFixture {
  ChatKit::ChatThread chat = selectNewChat();
  ChatKit::StoredProject project = addProject("app");
  UUID session = startSession(project);
  std::shared_ptr<Orvane::AgentController> agent;

  SlashFixture() {
    ::setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
    useStandIn(
        {chatflowtest::streamedReply({{{"content", "Done."}}}), chatflowtest::streamedReply({{{"content", "Done."}}})});
    state->models.libraryModels.set({codingStandIn()});
    store->appendMessage(EngineKit::ChatRole::user, "Hello", chat.id);
    store->appendMessage(EngineKit::ChatRole::assistant, "Hi there", chat.id);
    agent = controller(session);
    inChat();
  }
  ~SlashFixture() { ::unsetenv("XDG_DATA_HOME"); }

  void inChat() {
    state->chats.workMode.set(Orvane::WorkMode::chat);
    state->chats.selectedChatID.set(chat.id);
    state->chats.messages.set(store->messages(chat.id));
  }
  void inCode() {
    state->chats.workMode.set(Orvane::WorkMode::code);
    state->chats.selectedSessionID.set(session);
    state->chats.messages.set(store->messages(session));
  }
  // Runs the main executor for a short while, for the store writes that a
  // command started.
  void settle() {
    pumpUntil([] { return false; }, 100ms);
  }
  static StorageKit::LocalModel codingStandIn() {
    StorageKit::LocalModel listed;
    listed.id = "stand-in";
    listed.displayName = "Stand-in";
    listed.capabilities.chat = true;
    listed.capabilities.toolCalling = true;
    return listed;
  }
  // The texts the session's agent ran turns with: its user messages in the
  // store, once its turn has ended.
  std::vector<std::string> sent() {
    EXPECT_TRUE(pumpUntil([&] { return !agent->isRunning(); }));
    std::vector<std::string> texts;
    for (const auto& m : store->messages(session))
      if (m.role == EngineKit::ChatRole::user) texts.push_back(m.content);
    return texts;
  }
  std::optional<ChatKit::ChatThread> storedThread(const UUID& id) { return store->thread(id); }
};

}  // namespace slashcommandtest
