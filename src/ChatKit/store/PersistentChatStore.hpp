// The chat store backend over the chat tables of the application database.
// Each operation is one read transaction (a consistent snapshot) or one write
// transaction that rolls back whole when the operation fails. Every value
// reaches SQL as a bound parameter; search text is turned into a list of
// prefix tokens that cannot be read as full-text query syntax.
//
// Where it differs from the in-memory store: threads are always stored with
// isPrivate false and private threads are left out of search; archived
// messages are found by id (finishMessage, setParts, setRunSummary,
// updateMessage, markCompacted, clearCompacted); setParts ignores an unknown
// id; updates of a missing thread, project or session throw
// sql::RecordNotFound; ids, project roots and (session, seq) pairs are
// unique; moveMessageToEnd always gives one more than the thread's highest
// seq; sessions come oldest createdAt first; search matches word prefixes and
// ranks the best match first.
#pragma once

#include <ChatKit/store/ChatStoreBackend.hpp>

#include <sql/Database.hpp>

namespace ChatKit {

class PersistentChatStore final : public ChatStoreBackend {
 public:
  // `db` must hold the chat tables, migrated to the last step.
  explicit PersistentChatStore(sql::Database db) : db_(std::move(db)) {}

  void insertThread(const ChatThread& thread) override;
  void updateThread(const ChatThread& thread) override;
  std::optional<ChatThread> thread(const UUID& id) override;
  std::vector<ChatThread> allThreads() override;
  void deleteThread(const UUID& id) override;
  std::vector<StoredMessage> messages(const UUID& threadID) override;
  StoredMessage appendMessage(const StoredMessage& message) override;
  std::vector<StoredMessage> appendMessages(const std::vector<StoredMessage>& messages) override;
  std::vector<ChatThread> insertThreads(const std::vector<NewThread>& threads) override;
  void finishMessage(const UUID& id, const std::string& content, const std::optional<TurnStats>& stats) override;
  void setParts(const std::optional<std::string>& partsJSON, const UUID& messageID) override;
  void setRunSummary(const std::optional<RunSummary>& summary, const UUID& messageID) override;
  void updateMessage(const StoredMessage& message) override;
  void deleteMessages(const UUID& threadID, std::int64_t fromSeq) override;
  void deleteMessages(const std::vector<UUID>& ids, const UUID& threadID) override;
  std::int64_t moveMessageToEnd(const UUID& messageID, const UUID& threadID) override;
  std::vector<SearchHit> search(std::string_view query, const ThreadScope& scope, std::int64_t limit) override;
  // Deletes in one transaction, then compacts the file (VACUUM). A failed
  // compaction is reported, but the deletions stay committed.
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

  const sql::Database& database() const { return db_; }

 private:
  sql::Database db_;
};

}  // namespace ChatKit
