/*
 * Puts the application state into the situations that the composer's pictures need; it draws
 * nothing itself. The scenes that fill the state start from a common reset, so they can follow one
 * another, while the slash scene works on the window's model instead. The agent scene makes a real
 * controller that has to live on after its function returns, so it is kept in a static and
 * released by shutDown, which belongs after the last picture.
 */
#include "ComposerScreens.hpp"

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <ChatKit/store/ChatStore.hpp>
#include <ChatKit/store/EphemeralChatStore.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/agent/AgentController.hpp>

namespace ComposerScreens {

namespace {

namespace fs = std::filesystem;
using OrvaneCore::UUID;

// Returned by reference so that agentControls can replace the pointer and shutDown can empty it.
// It keeps the controller alive between those two calls.
std::shared_ptr<Orvane::AgentController>& session() {
  static std::shared_ptr<Orvane::AgentController> agent;
  return agent;
}

// The same id goes into the loaded models and the chat choice, so the chosen model is one that
// counts as loaded.
void loadChatModel(Orvane::AppState& state) {
  EngineKit::LoadedModel model;
  model.request.modelID = OrvaneCore::OrvaneModelID("qwen3-4b");
  state.models.loadedModels.set({model});
  state.models.chatModelID.set(model.request.modelID);
}

// The kind follows from the MIME type: "image/png" gives an image, while "application/pdf" and
// "text/plain" give documents. The path is only a label, as no file is written for it.
ChatKit::StoredAttachment attachment(std::string filename, std::int64_t bytes, std::string mime) {
  ChatKit::StoredAttachment a;
  a.id = UUID::random();
  a.filename = std::move(filename);
  a.mime = std::move(mime);
  a.bytes = bytes;
  a.kind =
      a.mime.starts_with("image/") ? ChatKit::StoredAttachment::Kind::image : ChatKit::StoredAttachment::Kind::document;
  a.path = "screens/" + a.filename;
  return a;
}

// Back to a plain chat with a chat model and nothing pending.
void reset(Orvane::AppState& state) {
  state.chats.messages.set({});
  state.chats.workMode.set(Orvane::WorkMode::chat);
  state.settings().mode.set(Orvane::AppMode::beginner);
  state.composer.composerAttachments.set({});
  state.composer.attachmentNotes.set({});
  state.composer.attachmentsBeingRead.set(0);
  state.composer.attachmentProgress.set(std::nullopt);
  state.composer.documentIndexProgress.set(std::nullopt);
  state.agents.agentNotice.set(std::nullopt);
  state.models.readyUpgrade.set(std::nullopt);
  loadChatModel(state);
}

}  // namespace

// Shows all the composer's notices at once: attachments, a note, reading and indexing progress, an
// agent notice, a ready upgrade and a draft from a link.
void banners(Orvane::AppState& state) {
  reset(state);
  // Kept in a variable because its random id is needed again as the key of the note below.
  const auto report = attachment("Quarterly report for the garden society.pdf", 2'400'000, "application/pdf");
  state.composer.composerAttachments.set(
      {report, attachment("seedlings.png", 840'000, "image/png"), attachment("notes.txt", 3'100, "text/plain")});
  state.composer.attachmentNotes.set({{report.id, "Text read from 4 scanned pages"}});
  state.composer.documentIndexProgress.set(Orvane::DocumentIndexProgress{"Planting guide.pdf", 2, 5});
  state.composer.attachmentsBeingRead.set(2);
  state.composer.attachmentProgress.set("Reading page 3 of 12 of Planting guide.pdf");
  state.agents.agentNotice.set("2 messages are already waiting. Wait for the reply, or remove one.");
  StorageKit::LocalModel upgrade;
  upgrade.id = "qwen3-8b";
  upgrade.displayName = "Qwen3 8B";
  state.models.readyUpgrade.set(upgrade);
  state.links.deepLinkTarget.set(
      OrvaneCore::DeepLinkTarget(OrvaneCore::DeepLinkTarget::ChatDraft{"Which of these flower in spring?"}));
}

// The cleared state is the whole scene: an empty chat with a model ready and nothing attached.
void suggestions(Orvane::AppState& state) { reset(state); }

// The text comes first, since the slash brings up the list that the two down keys then move
// through.
void typeSlash(OrvaneViews::MainWindowModel& model) {
  auto* composer = model.chatScreen()->composer();
  composer->setText("/");
  composer->keyPressed("down");
  composer->keyPressed("down");
}

// Shared ids hold the scene together: the thread carries the project's id, and the thread's id is
// used for the selected session, the stored session and the key of the controller map.
void agentControls(Orvane::AppState& state, const fs::path& home) {
  reset(state);
  state.settings().mode.set(Orvane::AppMode::power);
  const fs::path root = home / "orchard";
  fs::create_directories(root);
  const auto now = std::chrono::system_clock::now();
  ChatKit::StoredProject project(UUID::random(), "Orchard", root.string(), now, now);
  state.chats.projects.set({project});
  ChatKit::ChatThread thread(UUID::random(), "Make the sidebar resizable", now, std::nullopt, std::nullopt,
                             std::nullopt, false, false, project.id, "high");
  state.chats.threads.set({thread});
  state.chats.workMode.set(Orvane::WorkMode::code);
  state.chats.selectedSessionID.set(thread.id);
  ChatKit::StoredAgentSession stored;
  stored.threadID = thread.id;
  stored.permissionMode = "modelDecides";
  stored.shellMode = "auto_review";
  // Being static, the store is built on the first call with that call's home and reused
  // afterwards. Both halves are ephemeral, so no database file is opened.
  static const auto store = std::make_shared<ChatKit::ChatStore>(
      std::make_unique<ChatKit::EphemeralChatStore>(), std::make_unique<ChatKit::EphemeralChatStore>(), true,
      ChatKit::AttachmentStore(home / "attachments", home / "private-attachments"));
  // The assignment lets go of the controller from an earlier call. Plan mode and persona are set
  // before it is put into the state, so the views meet it complete.
  session() = Orvane::AgentController::make(thread.id, stored, AgentKit::ProjectRoot(root), store, home / "sessions",
                                            state.mainExecutor());
  session()->planMode.set(true);
  session()->persona.set(AgentKit::AgentPersona("reviewer", "Review the change.", std::nullopt, "Reviews changes",
                                                std::nullopt, {}, std::nullopt, false, {}));
  state.agents.agents.set(Orvane::AgentsState::Controllers{{thread.id, session()}});
  state.agents.agentNotice.set(
      "Plan mode is on: the agent can look but not change anything. It will answer with a plan for you to approve.");
}

void shutDown(Orvane::AppState& state) {
  // The state gives up the controller before it is shut down. The check allows the call when
  // agentControls never ran, and the final reset drops the pointer now instead of at program exit.
  state.agents.agents.set({});
  if (session()) session()->shutDown();
  session().reset();
}

}  // namespace ComposerScreens
