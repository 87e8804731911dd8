// A chat turn from the composer to the engine: what a sent text becomes (a
// slash command, a custom command, a waiting message, a message for the
// coding agent or a chat turn), the start of every turn, the generation task
// that gathers the turn's settings, documents and memories and streams the
// reply through the chat engine, and what each update of the turn shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <AgentKit/agents/AgentPackage.hpp>
#include <AgentKit/agents/CustomAgent.hpp>
#include <AgentKit/context/ContextCompactor.hpp>
#include <AgentKit/project/QueueFiles.hpp>
#include <ChatKit/records/StoredAttachment.hpp>
#include <ChatKit/records/StoredMessage.hpp>
#include <ChatKit/records/TurnStats.hpp>
#include <ChatKit/settings/GenerationSettings.hpp>
#include <ChatKit/records/ChatThread.hpp>
#include <ChatKit/records/StoredProject.hpp>
#include <ChatKit/settings/ChatPreset.hpp>
#include <ChatKit/store/SearchHit.hpp>
#include <ChatKit/threads/ThreadSampling.hpp>
#include <ChatKit/threads/ChatQueue.hpp>
#include <OrvaneCore/models/ReasoningLevel.hpp>
#include <ChatKit/retrieval/DocumentContext.hpp>
#include <ChatKit/turn/ChatWebSearch.hpp>
#include <EngineKit/LoadedModel.hpp>
#include <OrvaneCore/models/SamplingPreset.hpp>
#include <StorageKit/LocalModel.hpp>
#include <OrvaneCore/ids/UUID.hpp>
#include <ChatKit/export/ChatExporter.hpp>
#include <OrvaneCore/guide/DiscoveryTip.hpp>
#include <OrvaneCore/guide/SetupChecklist.hpp>
#include <conc/Task.hpp>

#include <Orvane/state/AppNotifications.hpp>
#include <Orvane/chat/ComposerSources.hpp>
#include <Orvane/chat/TurnRecords.hpp>
#include <Orvane/state/AppStateTypes.hpp>
#include <Orvane/state/ChatTurnControl.hpp>
#include <Orvane/state/TasksState.hpp>

namespace ChatKit {
class ChatSession;
class TurnStream;
struct TurnUpdate;
}  // namespace ChatKit

namespace Orvane {

class AgentFlow;
class HelperModels;
class AppState;
class LibraryFlow;
class LoadRoad;
class MemoryFlow;
class TelemetryFlow;

class ChatFlow : public ChatTurnControl {
 public:
  // Saves the chat queue whenever it changes from now on.
  ChatFlow(AppState& state, LoadRoad& loading, LibraryFlow& library, MemoryFlow& memory, TelemetryFlow& telemetry,
           AgentFlow& agent, HelperModels& helpers);
  ChatFlow(const ChatFlow&) = delete;
  ChatFlow& operator=(const ChatFlow&) = delete;

  // Picks the ChatSession operation of a turn.
  using StreamMaker = std::function<ChatKit::TurnStream(const ChatKit::ChatSession&, ChatKit::GenerationSettings)>;
  // The composer's send. True when the text was taken (sent, queued or
  // handled as a command), so that the composer keeps a text that went
  // nowhere.
  bool send(std::string text);
  // The same for a text whose built-in slash command was tried already (the
  // composer tries it first, since a command runs even when no turn can start).
  bool sendMessage(std::string text);
  bool sendChat(const std::string& text, std::vector<ChatKit::StoredAttachment> attachments);
  // The start of every chat turn; false when none started.
  bool startTurn(std::optional<std::string> userText, StreamMaker makeStream);
  void regenerateLastReply();
  void continueLastReply();
  bool canContinueLastReply() const;
  void resendEditedMessage(const OrvaneCore::UUID& messageID, std::string text);
  void showVariant(std::int64_t index, const ChatKit::StoredMessage& message);

  // Stopping the running chat turn and the active agent's turn, and whether
  // a turn may start now or a message sent now would wait.
  void stopTurns() override;
  bool canStartTurn() const;
  bool sendWillWait() const;
  bool projectFolderMissing() const;

  // The chat queue of waiting messages, behind `queues.chatQueueOn`. The
  // waiting messages of the active chat; none in code work mode.
  std::vector<ChatKit::ChatQueue::Item> queuedChats() const;
  bool hasKeptQueuedChats() const;
  void sendNextQueuedChat();
  // After a finished turn of the thread: sends the next waiting message when
  // the thread is shown, unless its first message is being edited.
  void continueChatQueue(const OrvaneCore::UUID& thread);
  void editQueuedChat(const OrvaneCore::UUID& item);
  // Saves the edit's text, or cancels it without one; true only after a save.
  bool finishEditingQueuedChat(std::optional<std::string> text);
  void removeQueuedChat(const OrvaneCore::UUID& item);
  // Writes "chat-queue.json" once the queue was restored; failures are logged.
  void saveChatQueue();

  // After the reply: the model-written title and the follow-up suggestions.
  void startTitleTask(std::shared_ptr<const ChatKit::ChatSession> session);
  std::optional<OrvaneCore::UUID> lastReplyID() const;
  void sendFollowUp(std::string prompt);

  // Attachment readiness: each gives the sentence of a refusal, none when allowed.
  bool chatModelSeesImages() const;
  std::optional<std::string> documentBlocker() const;
  std::optional<std::string> imageBlocker() const;
  static std::optional<std::string> imageLimitMessage(const std::vector<ChatKit::StoredAttachment>& attachments);
  bool readsPicturesAsText() const;
  std::optional<std::string> attachBlocker() const;
  bool canAttachNow() const;
  // Composer attachments.
  void chooseAttachments();
  void attach(std::vector<std::filesystem::path> files);
  conc::Task<ChatKit::StoredAttachment> attachFile(std::filesystem::path file, OrvaneCore::UUID thread,
                                                   std::vector<ChatKit::StoredAttachment> existing);
  void cancelAttachmentReading();
  void removeAttachment(const OrvaneCore::UUID& id);
  void discardAttachments(std::optional<OrvaneCore::UUID> outside);
  // Text recognition notes and progress.
  static std::optional<std::string> recognitionNote(int recognized, int skipped, bool picture);
  static std::string scanProgressText(int page, int total, const std::string& file);
  // The progress callback of one file's reading; called off the main executor.
  std::function<void(int page, int total)> reportScanProgress(std::string file);

  // Files of a waiting message: read as for the
  // composer, then attached to the message (none: the one under edit).
  void chooseFilesForQueuedChat();
  void attachFilesToQueuedChat(std::vector<std::filesystem::path> files, std::optional<OrvaneCore::UUID> item);
  void removeAttachmentFromQueuedChat(const OrvaneCore::UUID& attachment);

  // The sidebar's edits of threads; each ends by reloading the lists.
  std::optional<std::string> lastReplyText() const;
  void renameThread(const OrvaneCore::UUID& id, std::string title);
  conc::Task<void> setPinned(OrvaneCore::UUID id, bool pinned);
  conc::Task<void> setFolder(OrvaneCore::UUID id, std::optional<std::string> folder);
  conc::Task<void> renameFolder(std::string old, std::optional<std::string> name);
  conc::Task<void> setArchived(OrvaneCore::UUID id, bool archived);
  void deleteThread(const OrvaneCore::UUID& id);
  void setReasoningLevel(std::optional<OrvaneCore::ReasoningLevel> level);
  // A new chat copied up to and including the message, selected.
  void forkChat(const ChatKit::StoredMessage& from);
  // Opening the active thread, and searching the chats.
  void openActiveThread();
  conc::Task<std::vector<ChatKit::SearchHit>> searchChats(std::string query);
  void openSearchHit(const ChatKit::SearchHit& hit);

  // New chats, presets and the active thread's own settings.
  conc::Task<void> newChat(bool isPrivate, std::optional<ChatKit::ChatPreset> preset, std::function<void()> then = {});
  std::optional<std::string> defaultSystemPrompt() const;
  conc::Task<void> applyPreset(std::optional<ChatKit::ChatPreset> preset, ChatKit::ChatThread thread);
  void setSystemPrompt(std::optional<std::string> prompt);
  void setSampling(ChatKit::ThreadSampling sampling);
  std::optional<ChatKit::ChatPreset> currentPreset() const;
  void applyPreset(ChatKit::ChatPreset preset);
  std::optional<ChatKit::ChatPreset> savePreset(const std::string& name);

  // The generation turn.
  struct TurnStart {
    OrvaneCore::UUID turnID;
    std::optional<StoppingTurn> stopping;
    EngineKit::LoadedModel model;
    ChatKit::GenerationSettings settings;
    TurnNotes notes;
    std::optional<std::string> userText;
    StreamMaker makeStream;
    std::optional<std::string> refusalNote;
  };
  struct TurnProgress;
  conc::Task<void> runChatTurn(TurnStart start);
  conc::Task<void> applyTurnUpdate(const ChatKit::TurnUpdate& update, TurnProgress& progress);
  void finishTurn(const OrvaneCore::UUID& turnID, TurnOutcome outcome);
  void clearTurnState();
  // Reports a finished turn for usage statistics; private chats are not.
  void reportChatTurn(const EngineKit::LoadedModel& model, const OrvaneCore::UUID& thread,
                      const ChatKit::TurnStats& stats, const std::vector<ChatKit::StoredAttachment>& attachments);

  // The turn's sampling: the catalogue's presets for the chat model, the
  // thread's own sampling in power mode and the thinking budget.
  std::optional<OrvaneCore::ModelSampling> chatModelSampling() const;
  conc::Task<ChatKit::GenerationSettings> completeTurnSettings(ChatKit::GenerationSettings settings, TurnNotes notes,
                                                               OrvaneCore::UUID thread);
  // Web search: whether the model can call tools, the note for a message
  // that asks for a search it cannot make, and the search a turn's session
  // gets (none without a usable source or for a model that cannot call tools).
  bool chatModelCallsTools(const EngineKit::LoadedModel& model) const;
  std::optional<std::string> webSearchRefusal(const EngineKit::LoadedModel& model,
                                              const std::optional<std::string>& text) const;
  std::optional<ChatKit::ChatWebSearch> chatWebSearch(const EngineKit::LoadedModel& model) const;
  // Document search: the retrieval context without embedder for the current
  // chat context; the library models that may embed documents, in library
  // order; the one the setting chooses.
  ChatKit::RetrievalContext baseRetrievalContext() const;
  std::vector<StorageKit::LocalModel> embeddingModelCandidates() const;
  std::optional<StorageKit::LocalModel> documentSearchEmbeddingModel() const;
  // Indexes the thread's large documents for passage search and gives the
  // turn its retrieval context, with the embedding model this call loaded
  // (the turn unloads it); never fails: without an embedder the context has
  // none and the passages are found by keywords.
  conc::Task<DocumentRetrieval> prepareDocumentSearch(OrvaneCore::UUID thread);

  // The composer's built-in slash commands (true when the text was one), the
  // "/agent" switch, the model a custom agent names and the "@" mention rows.
  bool handleSlashCommand(const std::string& text);
  void applyAgentCommand(std::optional<std::string> argument);
  std::string personaModelNote(const AgentKit::CustomAgent& agent);
  // Makes a library model the chat model when it is loaded, else loads it
  // ("/model", a custom agent's model and the way back from it).
  void useChatModel(const StorageKit::LocalModel& model);
  std::vector<MentionCandidate> mentionItems(const std::string& query) const;

  // Reads the thread lists and the projects from the chat store
  // (ReloadThreads.cpp).
  conc::Task<void> reloadThreads() override;
  // What the state knows of a thread (ThreadLookups.cpp).
  bool isThreadPrivate(const UUID& id, bool orElse) const override;
  conc::Task<void> refreshAttachments(UUID thread);

  // Sets the built-in catalogue and the queue-saving hook (ChatTurnCalls.cpp).
  void installChatTurnCalls();

  // Files handed to the coding agent with a message (AgentMessageFiles.cpp).
  // Calls `done` with the chosen files; never without an active agent or
  // when the person cancels.
  void chooseAgentFiles(std::function<void(std::vector<std::filesystem::path>)> done);
  // The text with an @-reference for every file the active agent can be
  // given; the refusals and the picture notice go to the agent notice.
  std::string expandMessageReferences(const std::vector<std::filesystem::path>& files, const std::string& text);
  void noticeGivenFiles(const std::vector<std::filesystem::path>& files,
                        const std::vector<AgentKit::QueueFiles::Refusal>& refusals);
  void noticeRefusedFiles(const std::vector<AgentKit::QueueFiles::Refusal>& refusals);

  // Compaction and skill drafts (Compaction.cpp, SkillDrafts.cpp).
  // Starts compacting the active conversation; outcomes go to the agent notice.
  void compactConversation();
  // The compaction summary of the history by a helper model; none when no
  // helper could be had or there is nothing to compact.
  conc::Task<std::optional<AgentKit::ContextCompactor::Result>> compactWithHelper(
      std::optional<std::string> preferring, std::vector<EngineKit::ChatMessage> history,
      std::vector<AgentKit::AgentTodoItem> todos);
  // A SKILL.md drafted by the chat model from the shown messages; throws
  // SkillDraftError, the engine's error or the draft parser's error.
  conc::Task<std::string> draftSkillFromChat();

  // Export and import of chats, starter agents and their projects, the setup
  // checklist and tips, notifications (ChatExport.cpp, ChatImport.cpp,
  // StarterAgents.cpp, AgentProjects.cpp, SetupChecklist.cpp, Notifications.cpp).
  // Both return once the panel is answered; the writing goes on in a task.
  void exportChat(const UUID& threadID, ChatKit::ChatExportFormat format);
  void exportChatAsPDF(const UUID& threadID);
  // The open panel, then the import of the chosen files (one import at a time).
  void importChats();
  conc::Task<void> importChats(std::vector<std::filesystem::path> files);
  // Ends the running import after the chat being stored; what is stored stays.
  void cancelChatImport();
  const std::vector<AgentKit::AgentTemplate>& starterTemplates() const;
  // None when every picked starter was added (or skipped as taken).
  std::optional<std::string> addStarterAgents(const std::set<std::string>& picked, const std::filesystem::path& folder,
                                              const std::vector<AgentKit::AgentTemplate>& templates);
  conc::Task<void> startChat(AgentKit::CustomAgent agent);
  // The project a chat with the agent works in; none when there is none.
  conc::Task<std::optional<ChatKit::StoredProject>> project(AgentKit::CustomAgent agent);
  conc::Task<std::optional<std::filesystem::path>> pickAgentFolder(AgentKit::CustomAgent agent);
  void rememberAgentFolder(const std::filesystem::path& folder, const AgentKit::CustomAgent& agent);
  std::set<OrvaneCore::SetupChecklist::Item> setupChecklistProgress() const;
  void performChecklistItem(OrvaneCore::SetupChecklist::Item item);
  std::optional<OrvaneCore::DiscoveryTip> discoveryTip() const;
  void markDiscoveryTipShown(const std::string& id);

 private:
  AppState& state_;
  LoadRoad& loading_;
  LibraryFlow& library_;
  MemoryFlow& memory_;
  TelemetryFlow& telemetry_;
  AgentFlow& agent_;
  HelperModels& helpers_;
};

}  // namespace Orvane
