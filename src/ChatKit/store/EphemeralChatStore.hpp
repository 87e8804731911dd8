// The chat store backend kept in memory for private chats, for chats made while
// history is off and for everything when no database is open. Nothing is
// written anywhere; deleteAll empties it. One lock guards the whole state, and
// each operation runs whole under it.
//
// Where it differs from the persistent store: records are stored as given
// (isPrivate included) and private threads are searched; archived messages
// are out of reach by id (the message operations throw messageNotFound or
// change nothing for them); setParts throws messageNotFound for an unknown id;
// a missing thread or project throws ChatStoreError in updateThread,
// updateProject, addAttachment and addSession, while updateSession ignores a
// missing session and addCheckpoint checks nothing; no uniqueness is enforced;
// moveMessageToEnd numbers the moved message without counting it; sessions
// keep the order added; project roots compare as Unicode text (canonically
// equivalent texts are equal); search is a case-insensitive substring test,
// unranked, with the snippet the first 120 characters of the content.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include <ChatKit/store/ChatStoreBackend.hpp>

namespace ChatKit {

class EphemeralChatStore final : public ChatStoreBackend {
 public:
  // Characters of content a search hit's snippet shows.
  static constexpr std::size_t snippetLength = 120;

  EphemeralChatStore();
  ~EphemeralChatStore() override;
  EphemeralChatStore(const EphemeralChatStore&) = delete;
  EphemeralChatStore& operator=(const EphemeralChatStore&) = delete;

  void insertThread(const ChatThread& thread) override;
  void updateThread(const ChatThread& thread) override;
  std::optional<ChatThread> thread(const UUID& id) override;
  std::vector<ChatThread> allThreads() override;
  void deleteThread(const UUID& id) override;
  std::vector<StoredMessage> messages(const UUID& threadID) override;
  StoredMessage appendMessage(const StoredMessage& message) override;
  void finishMessage(const UUID& id, const std::string& content, const std::optional<TurnStats>& stats) override;
  void setParts(const std::optional<std::string>& partsJSON, const UUID& messageID) override;
  void setRunSummary(const std::optional<RunSummary>& summary, const UUID& messageID) override;
  void updateMessage(const StoredMessage& message) override;
  void deleteMessages(const UUID& threadID, std::int64_t fromSeq) override;
  void deleteMessages(const std::vector<UUID>& ids, const UUID& threadID) override;
  std::int64_t moveMessageToEnd(const UUID& messageID, const UUID& threadID) override;
  std::vector<SearchHit> search(std::string_view query, const ThreadScope& scope, std::int64_t limit) override;
  void deleteAll() override;
  void startSession(const ChatThread& thread, const StoredAgentSession& session) override;
  void insertProject(const StoredProject& project) override;
  void updateProject(const StoredProject& project) override;
  std::optional<StoredProject> project(const UUID& id) override;
  std::optional<StoredProject> project(const std::string& rootPath) override;
  std::vector<StoredProject> allProjects() override;
  void deleteProject(const UUID& id) override;
  void addAttachment(const StoredAttachment& attachment) override;
  std::vector<StoredAttachment> attachments(const UUID& threadID) override;
  void deleteAttachments(const std::vector<UUID>& ids) override;
  void archiveMessages(const UUID& threadID, std::int64_t fromSeq, Date date) override;
  void markCompacted(const std::vector<UUID>& ids, const UUID& summaryID, const UUID& threadID) override;
  void clearCompacted(const std::vector<UUID>& ids, const UUID& threadID) override;
  std::int64_t nextSeq(const UUID& threadID) override;
  CompactionResult compact(const CompactionWrite& write) override;
  void addSession(const StoredAgentSession& session) override;
  void updateSession(const StoredAgentSession& session) override;
  std::vector<StoredAgentSession> sessions(const UUID& threadID) override;
  void addCheckpoint(const StoredCheckpoint& checkpoint) override;
  std::vector<StoredCheckpoint> checkpoints(const UUID& sessionID) override;
  void deleteCheckpoints(const UUID& sessionID, const std::vector<std::int64_t>& seqs) override;

 private:
  struct State;
  struct Guarded;
  std::unique_ptr<Guarded> state_;
};

}  // namespace ChatKit
