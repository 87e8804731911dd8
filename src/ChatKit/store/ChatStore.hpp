// The one object through which the application reads and writes chats,
// projects, agent sessions and their files. It owns a database backend (absent
// when the database could not be opened), an in-memory backend for private
// chats, the attachment files and the two checkpoint folders, and decides call
// by call which backend serves:
//  - an existing thread lives in memory when the store created it there (its
//    id is in the in-memory set), else in the database when there is one;
//  - a new thread is private, and kept in memory, when the caller asks, when
//    history is off, or when there is no database;
//  - a new project goes to the database while history is on and one exists;
//    an existing project is looked for in the database first, then in memory;
//  - files of in-memory threads (and of every thread without a database) go
//    under the private attachment root and the private checkpoints folder.
// Operations run one at a time; only the attachment import lets others run
// while its files are being read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <conc/CancellationToken.hpp>
#include <EngineKit/EngineDescriptor.hpp>

#include <ChatKit/attachments/AttachmentStore.hpp>
#include <ChatKit/export/ChatExporter.hpp>
#include <ChatKit/store/ChatStoreBackend.hpp>
#include <ChatKit/retrieval/DocumentContext.hpp>
#include <ChatKit/import/ImportedChat.hpp>

namespace ChatKit {

class ChatStore {
 public:
  // The most UTF-8 bytes of tool output kept in a tool-result message.
  static constexpr std::size_t maxToolOutputBytes = 102'400;

  // Creates nothing on disk. A missing checkpoints folder is "checkpoints",
  // a missing private one "private-checkpoints", both beside the saved
  // attachment root.
  ChatStore(std::unique_ptr<ChatStoreBackend> persistent, std::unique_ptr<ChatStoreBackend> ephemeral,
            bool historyEnabled, AttachmentStore files,
            std::optional<std::filesystem::path> checkpointsRoot = std::nullopt,
            std::optional<std::filesystem::path> privateCheckpointsRoot = std::nullopt);
  ChatStore(const ChatStore&) = delete;
  ChatStore& operator=(const ChatStore&) = delete;

  bool historyEnabled() const;
  // Switches only where new threads and projects go; nothing existing moves.
  void setHistoryEnabled(bool enabled);

  const AttachmentStore& files() const { return files_; }
  const std::filesystem::path& checkpointsRoot() const { return checkpointsRoot_; }
  const std::filesystem::path& privateCheckpointsRoot() const { return privateCheckpointsRoot_; }
  bool hasPersistentBackend() const { return persistent_ != nullptr; }

  // The backend that holds the project: the database's when it has it, else
  // the in-memory one when it has it, else none.
  ChatStoreBackend* backend(const UUID& projectID);

  // Threads. The set operations read the thread, change only their own
  // fields, and write it back; none moves updatedAt. A missing thread throws
  // ChatStoreError::threadNotFound.
  ChatThread createThread(bool isPrivate, std::optional<std::string> modelID, std::optional<std::string> systemPrompt,
                          std::string title);
  // Both backends; unarchived unless asked, pinned first, then newest first.
  std::vector<ChatThread> threads(const ThreadScope& scope, bool includeArchived);
  // Archived threads only, newest first.
  std::vector<ChatThread> archivedThreads(const ThreadScope& scope);
  std::optional<ChatThread> thread(const UUID& id);
  void renameThread(const UUID& id, const std::string& title);
  // Renames only while the thread exists and is still titled `expected`, as
  // one step; true when it renamed.
  bool renameThreadIfTitled(const UUID& id, const std::string& expected, const std::string& title);
  void setModel(const UUID& id, const std::optional<std::string>& modelID);
  // A blank prompt clears it; any other is kept as given, untrimmed.
  void setSystemPrompt(const UUID& id, const std::optional<std::string>& prompt);
  void setPinned(const UUID& id, bool pinned);
  // Archiving also unpins.
  void setArchived(const UUID& id, bool archived);
  void setReasoningLevel(const UUID& id, const std::optional<std::string>& level);
  // Clamped first; unset values clear the thread's.
  void setSampling(const UUID& id, const ThreadSampling& sampling);
  // Files the thread in a user folder (nothing for a thread of a project). The
  // name is put on one line, trimmed and cut to 40 characters; blank clears
  // it; a folder of another thread with the same name, ignoring case and
  // accents, lends its spelling.
  void setFolder(const UUID& id, const std::optional<std::string>& folder);
  // Gives every chat of the folder (by its name ignoring case and accents)
  // the new name, cleaned as above; none takes them out of it. Returns how
  // many threads changed; a store error ends the pass (earlier ones stay).
  std::size_t renameFolder(const std::string& old, const std::optional<std::string>& name);
  // A copy of the thread's transcript up to and including `upToSeq`, titled
  // "<title> (fork)", without system messages, pictures, documents, or tool
  // calls and replies that lack their other half.
  ChatThread forkThread(const UUID& id, std::int64_t upToSeq);
  // Messages written in one transaction by an import: a batch of short chats
  // together, or one part of a long chat.
  static constexpr std::size_t importBatchSize = 500;
  // How far an import has come: chats and their messages stored, of all.
  struct ImportProgress {
    std::size_t chats = 0, chatsTotal = 0;
    std::size_t messages = 0, messagesTotal = 0;
    bool operator==(const ImportProgress&) const = default;
  };
  using ImportProgressReport = std::function<void(const ImportProgress&)>;
  // A new thread with the chat's messages (importChats of one chat).
  ChatThread importChat(const ImportedChat& chat);
  // One new thread per chat with messages, in order, stored importBatchSize
  // messages at a time: short chats together, a long one in parts. The
  // store's other callers get their turn between two batches, so that a
  // message sent meanwhile never waits for the import. Stops with the first
  // failure (the threads stored before it stay). `progress` is told after
  // each batch. Once `cancel` is cancelled the import ends before the next
  // chat and gives the threads stored so far.
  std::vector<ChatThread> importChats(const std::vector<ImportedChat>& chats, const ImportProgressReport& progress = {},
                                      const conc::CancellationToken& cancel = conc::CancellationToken());
  // The thread with its records, its attachment folder and the checkpoint
  // folders of its sessions (files on a best-effort basis).
  void deleteThread(const UUID& id);

  // Attachments.
  // Imports the file or folder into the thread and records it. Other
  // operations run while the files are read; when the thread is gone by the
  // end, the new files are removed and threadNotFound is thrown. Cancelling
  // `cancel` stops the text extraction.
  AttachmentStore::Imported importAttachment(const std::filesystem::path& source, const UUID& threadID,
                                             bool recognizeText = false, const std::vector<std::string>& languages = {},
                                             const ExtractionProgress& progress = {},
                                             const conc::CancellationToken& cancel = conc::CancellationToken());
  void deleteAttachment(const UUID& id, const UUID& threadID);
  // Those attachments of the thread, records then files; other ids are ignored.
  void deleteAttachments(const std::set<UUID>& ids, const UUID& threadID);
  std::vector<StoredAttachment> attachments(const UUID& threadID);
  // The attachment's stored file under the root its thread uses; nothing
  // when its recorded path would lead out of that root.
  std::optional<std::filesystem::path> fileURL(const StoredAttachment& attachment);

  // Agent sessions and checkpoints, served by the backend of the session's thread.
  void updateSession(const StoredAgentSession& session);
  // Oldest first.
  std::vector<StoredAgentSession> sessions(const UUID& threadID);
  // The newest session of the thread that has not ended.
  std::optional<StoredAgentSession> activeSession(const UUID& threadID);
  // The folder the session's checkpoint snapshots go in; touches no disk.
  std::filesystem::path checkpointFolder(const UUID& sessionID, const UUID& threadID);
  void addCheckpoint(const StoredCheckpoint& checkpoint, const UUID& threadID);
  // In ascending seq.
  std::vector<StoredCheckpoint> checkpoints(const StoredAgentSession& session);
  void deleteCheckpoints(const std::vector<std::int64_t>& seqs, const StoredAgentSession& session);
  // Archives the thread's live messages from the checkpoint's message on and
  // deletes the checkpoint and every later one. Files on disk are untouched.
  void rewind(const StoredAgentSession& session, const StoredCheckpoint& checkpoint);
  std::int64_t nextSeq(const UUID& threadID);

  // Messages.
  // The live messages in ascending seq.
  std::vector<StoredMessage> messages(const UUID& threadID);
  StoredMessage appendMessage(EngineKit::ChatRole role, std::string content, const UUID& threadID,
                              std::optional<std::string> modelID = std::nullopt,
                              const std::optional<EngineKit::EngineDescriptor>& engine = std::nullopt,
                              const std::vector<MessagePart>& parts = {},
                              std::optional<std::string> reasoning = std::nullopt,
                              std::optional<std::int64_t> reasoningMs = std::nullopt,
                              std::optional<RunSummary> runSummary = std::nullopt);
  void setRunSummary(const std::optional<RunSummary>& summary, const UUID& messageID, const UUID& threadID);
  // A tool message; output beyond maxToolOutputBytes keeps its end, after a
  // line that says how many bytes were dropped from the start.
  StoredMessage appendToolResult(const std::string& output, std::string toolCallID, std::string toolName,
                                 const UUID& threadID);
  void finishMessage(const UUID& messageID, const UUID& threadID, const std::string& content,
                     const std::optional<TurnStats>& stats);
  // Replaces the message's citations by the first 24 given; returns the parts JSON stored.
  std::optional<std::string> setCitations(const std::vector<MessagePart::Citation>& citations,
                                          const StoredMessage& message);
  // The parts text setCitations would store: the message's other parts, then
  // the first 24 citations.
  static std::optional<std::string> partsWithCitations(const StoredMessage& message,
                                                       const std::vector<MessagePart::Citation>& citations);
  // Throws messageNotFound when the thread has no live message with the id or
  // the message no variant with the index.
  StoredMessage selectVariant(std::int64_t index, const UUID& messageID, const UUID& threadID);
  void markCompacted(const std::vector<UUID>& ids, const UUID& summaryID, const UUID& threadID);
  std::int64_t moveMessageToEnd(const UUID& messageID, const UUID& threadID);
  // The writes of one compaction of the thread's history in one step, all or
  // nothing: with `deleteFromSeq` the live messages from it on are deleted
  // first as deleteMessages(threadID, fromSeq) deletes them (the attachment
  // files of deleted messages go afterwards, and a failure there is dropped);
  // `write.deleted` and `write.unfolded` are worked out here.
  CompactionResult compact(CompactionWrite write, std::optional<std::int64_t> deleteFromSeq);
  // The ids (standard text) of the summaries at or after `fromSeq` that
  // stand for messages before it, and of any summary one of those was
  // itself folded into; a truncation at `fromSeq` spares them.
  static std::unordered_set<std::string> keptMarkers(const std::vector<StoredMessage>& messages, std::int64_t fromSeq);
  // Truncation: the live messages from `fromSeq` on, except the summaries that
  // stand only for messages before the cut.
  void deleteMessages(const UUID& threadID, std::int64_t fromSeq);
  void deleteMessages(const std::vector<UUID>& ids, const UUID& threadID);
  // After a deletion: messages folded into a deleted summary lose their mark,
  // and the attachments of the deleted messages go.
  void cleanUpAfterDeletion(const std::vector<StoredMessage>& deleted, const std::vector<StoredMessage>& all,
                            const UUID& threadID);

  // Projects.
  // The database's project for the path, else the in-memory one.
  std::optional<StoredProject> project(const std::string& rootPath);
  // Finds the project of the folder, or creates a coding project for it
  // (named after the folder when no name is given).
  StoredProject projectForRoot(const std::string& rootPath, const std::optional<std::string>& name);
  // A new workspace project, without looking for one of the same path.
  StoredProject createProject(const std::string& name, const std::string& path);
  // Both backends, newest first.
  std::vector<StoredProject> projects();
  std::optional<StoredProject> project(const UUID& id);
  void renameProject(const UUID& id, const std::string& name);
  void updateProjectSettings(const UUID& id, const std::function<void(ProjectSettings&)>& change);
  // Gives the project a new folder and ends the open sessions of its
  // unarchived threads. Throws projectRootInUse for a folder another project has.
  StoredProject relocateProject(const UUID& id, const std::string& rootPath);
  // The project with every thread of it and their files.
  void deleteProject(const UUID& id);
  // A coding session in a new thread of the project, both stored together.
  std::pair<ChatThread, StoredAgentSession> startSession(const StoredProject& project,
                                                         const std::string& permissionMode, bool isPrivate,
                                                         std::optional<std::string> modelID, std::string title);
  StoredAgentSession addSession(const UUID& threadID, const std::string& projectRoot,
                                const std::string& permissionMode);
  // Sets endedAt (keeping one already set); a session of an in-memory thread
  // also loses its checkpoints and their folder.
  void endSession(const StoredAgentSession& session);

  // Engine messages, search and export.
  // The largest picture file that an HTML page embeds.
  static constexpr std::uintmax_t maxEmbeddedImageBytes = 8'388'608;
  struct EngineMessage {
    EngineKit::ChatMessage message;
    std::vector<MessagePart::Citation> citations;
  };
  // The message as an engine sees it. Without picture or document parts, its
  // plain engine form. Otherwise the text of its documents (through the
  // document context) before its content, and its pictures as data URLs after
  // it; attachments whose record or file is missing are left out.
  EngineMessage engineMessage(const StoredMessage& message,
                              const std::optional<RetrievalContext>& retrieval = std::nullopt);
  // The text put before a message for its documents, and the citations of the
  // passages used; no text and no citations without documents. Whole
  // documents when there is no retrieval context or they fit its budget;
  // otherwise the preamble and the best passages that fit, ranked with the
  // stored passage vectors when the context has an embedder and every
  // document's vectors are fresh. Never fails: a failing embedder leaves a
  // lexical ranking. The store serves other calls while the question is
  // embedded.
  DocumentContext documentContext(const std::vector<DocumentText>& documents, const std::string& question,
                                  bool isPrivate, const std::optional<RetrievalContext>& retrieval);

  // Passage vectors of document attachments.
  using IndexProgress = std::function<void(std::int64_t done, std::int64_t total)>;
  // At most this many passages go into one embedding request.
  static constexpr std::size_t embeddingBatchSize = 32;
  std::optional<std::filesystem::path> vectorFileURL(const StoredAttachment& attachment, bool isPrivate) const;
  // Whether the attachment's vector file is current for the model and its text.
  bool hasFreshVectors(const StoredAttachment& attachment, const std::string& modelID);
  // Embeds the attachment's passages in batches and writes its vector file
  // atomically, unless it is already fresh; pictures and attachments without
  // text location are left alone. Cancellation is seen between batches.
  // Throws documentHasNoText without text or when the embedder answers with
  // another number of vectors or with vectors of unequal or zero length,
  // conc::CancellationError, the embedder's and the file system's errors;
  // nothing is written then. The store serves other calls while a batch is
  // embedded.
  void indexAttachment(const StoredAttachment& attachment, const DocumentEmbedder& embedder,
                       const IndexProgress& progress = {},
                       const conc::CancellationToken& cancel = conc::CancellationToken());
  // Saved chats only: private and in-memory chats are never searched.
  std::vector<SearchHit> search(std::string_view query, const ThreadScope& scope, std::int64_t limit);
  // The thread as one HTML page; throws threadNotFound.
  std::string exportHTML(const UUID& threadID, bool includeImages);
  // Pictures of at most maxEmbeddedImageBytes embedded as data URLs, typed by
  // their file's extension; unreadable or larger ones are left out.
  std::string htmlPage(const ChatThread& thread, const std::vector<StoredMessage>& messages,
                       const std::vector<StoredAttachment>& attachments, bool includeImages);
  // Writes the thread to `destination` atomically; throws threadNotFound. A
  // Markdown export with pictures copies them into "<name> files" beside it.
  void exportChat(const UUID& threadID, ChatExportFormat format, const std::filesystem::path& destination,
                  bool includeImages);

  // Wiping.
  // Every saved thread and project with their files; in-memory threads of
  // saved projects go too, other in-memory chats and projects stay.
  void deleteAllHistory();
  void deletePrivateAttachments();
  void deletePrivateCheckpoints();

 private:
  ChatStoreBackend& threadBackend(const UUID& threadID);
  // The thread's record, live messages and attachment records, for an export.
  struct ThreadContents {
    ChatThread thread;
    std::vector<StoredMessage> messages;
    std::vector<StoredAttachment> attachments;
  };
  ThreadContents threadContents(const UUID& threadID);
  std::vector<std::uint8_t> markdownExport(const ThreadContents& contents, const std::filesystem::path& destination,
                                           bool includeImages);
  // In memory for file purposes: in the in-memory set, or no database at all.
  bool isInMemory(const UUID& threadID) const;
  ChatThread requireThread(ChatStoreBackend& backend, const UUID& id);
  ChatThread newThread(bool privacyRequest, std::optional<std::string> modelID, std::optional<std::string> systemPrompt,
                       std::string title);
  void storeNewThread(const ChatThread& thread);
  // An imported chat as a new thread and its messages, not yet stored.
  ChatStoreBackend::NewThread preparedImport(const ImportedChat& chat);
  // Stores the threads and their messages in one write, under the lock.
  std::vector<ChatThread> storeImported(const std::vector<ChatStoreBackend::NewThread>& threads);
  // Appends a part of a long imported chat.
  void appendImported(const UUID& threadID, const std::vector<StoredMessage>& messages);
  std::vector<ChatThread> allThreadsOfBothBackends();
  template <class Change>
  void changeThread(const UUID& id, Change change);
  ChatStoreBackend& sessionBackend(const StoredAgentSession& session) { return threadBackend(session.threadID); }
  // The backend holding the project and the project; projectNotFound when none does.
  std::pair<ChatStoreBackend*, StoredProject> requireProject(const UUID& id);
  // The threads of the project in both backends, database first.
  std::vector<ChatThread> projectThreads(const UUID& projectID, bool includeArchived);

  std::unique_ptr<ChatStoreBackend> persistent_;
  std::unique_ptr<ChatStoreBackend> ephemeral_;
  std::unordered_set<UUID> ephemeralIDs_;
  bool historyEnabled_;
  AttachmentStore files_;
  std::filesystem::path checkpointsRoot_;
  std::filesystem::path privateCheckpointsRoot_;
  // The store's isolation: every public operation holds it; operations that
  // call one another re-enter it.
  mutable std::recursive_mutex mutex_;
};

}  // namespace ChatKit
