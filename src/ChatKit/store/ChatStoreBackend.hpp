// The storage interface under the chat store: 37 synchronous operations over
// threads, messages, projects, attachment records, agent sessions and
// checkpoints, on whole records and plain values. Two implementations: one in
// the application database (PersistentChatStore) and one in memory
// (EphemeralChatStore). Every operation is atomic and may be called from any
// thread; a failure throws (ChatStoreError for a missing record, else the
// storage layer's own error) and leaves nothing of the call behind.
//
// Rules both keep: a message's `seq` is assigned by the store, one more than
// the highest seq of any message of its thread (archived ones included), 0 for
// the first; a message is live while `archivedAt` is unset, and listing,
// moving and deleting see live messages only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ChatKit/store/ChatCompaction.hpp>
#include <ChatKit/store/ChatStoreError.hpp>
#include <ChatKit/records/ChatThread.hpp>
#include <ChatKit/records/RunSummary.hpp>
#include <ChatKit/store/SearchHit.hpp>
#include <ChatKit/records/StoredAgentSession.hpp>
#include <ChatKit/records/StoredAttachment.hpp>
#include <ChatKit/records/StoredCheckpoint.hpp>
#include <ChatKit/records/StoredMessage.hpp>
#include <ChatKit/records/StoredProject.hpp>
#include <ChatKit/threads/ThreadScope.hpp>
#include <ChatKit/records/TurnStats.hpp>
#include <ChatKit/records/UUID.hpp>

namespace ChatKit {

class ChatStoreBackend {
 public:
  virtual ~ChatStoreBackend() = default;

  // Threads.
  virtual void insertThread(const ChatThread& thread) = 0;
  virtual void updateThread(const ChatThread& thread) = 0;
  virtual std::optional<ChatThread> thread(const UUID& id) = 0;
  // Every thread, archived ones included, latest updatedAt first.
  virtual std::vector<ChatThread> allThreads() = 0;
  // With its messages, attachment records, sessions and their checkpoints; a
  // missing thread is no error.
  virtual void deleteThread(const UUID& id) = 0;

  // Messages.
  // Live messages in ascending seq; empty for an unknown thread.
  virtual std::vector<StoredMessage> messages(const UUID& threadID) = 0;
  // Gives the message its thread's next seq (the one passed in is ignored),
  // sets the thread's updatedAt to the message's createdAt and raises its
  // project's updatedAt to it. Throws threadNotFound.
  virtual StoredMessage appendMessage(const StoredMessage& message) = 0;
  // Appends each message as appendMessage does, all of them in one write
  // where the backend has transactions (an import's batch).
  virtual std::vector<StoredMessage> appendMessages(const std::vector<StoredMessage>& messages) {
    std::vector<StoredMessage> stored;
    stored.reserve(messages.size());
    for (const auto& m : messages) stored.push_back(appendMessage(m));
    return stored;
  }
  // New threads, each with its messages appended as appendMessages does, all
  // in one write where the backend has transactions (an import's batch of
  // short chats); the threads as stored afterwards.
  struct NewThread {
    ChatThread thread;
    std::vector<StoredMessage> messages;
  };
  virtual std::vector<ChatThread> insertThreads(const std::vector<NewThread>& threads) {
    std::vector<ChatThread> stored;
    for (const auto& t : threads) {
      insertThread(t.thread);
      if (!t.messages.empty()) appendMessages(t.messages);
      stored.push_back(thread(t.thread.id).value_or(t.thread));
    }
    return stored;
  }
  // New content, and the stats' set fields except the finish reason.
  virtual void finishMessage(const UUID& id, const std::string& content, const std::optional<TurnStats>& stats) = 0;
  virtual void setParts(const std::optional<std::string>& partsJSON, const UUID& messageID) = 0;
  virtual void setRunSummary(const std::optional<RunSummary>& summary, const UUID& messageID) = 0;
  // Replaces the message but keeps its stored seq and threadID.
  virtual void updateMessage(const StoredMessage& message) = 0;
  virtual void deleteMessages(const UUID& threadID, std::int64_t fromSeq) = 0;
  virtual void deleteMessages(const std::vector<UUID>& ids, const UUID& threadID) = 0;
  // Makes the live message the thread's last one and returns its new seq.
  virtual std::int64_t moveMessageToEnd(const UUID& messageID, const UUID& threadID) = 0;
  // At most `limit` hits (a negative limit counts as 0) among the live
  // messages of the threads in scope; a blank query gives no hits.
  virtual std::vector<SearchHit> search(std::string_view query, const ThreadScope& scope, std::int64_t limit) = 0;
  // Every thread with everything that belongs to it, and every project.
  virtual void deleteAll() = 0;

  // A new thread and its first agent session, both or neither.
  virtual void startSession(const ChatThread& thread, const StoredAgentSession& session) = 0;

  // Projects.
  virtual void insertProject(const StoredProject& project) = 0;
  virtual void updateProject(const StoredProject& project) = 0;
  virtual std::optional<StoredProject> project(const UUID& id) = 0;
  virtual std::optional<StoredProject> project(const std::string& rootPath) = 0;
  // Latest updatedAt first.
  virtual std::vector<StoredProject> allProjects() = 0;
  // The project's threads as deleteThread deletes them, then the project.
  virtual void deleteProject(const UUID& id) = 0;

  // Attachment records.
  virtual void addAttachment(const StoredAttachment& attachment) = 0;
  // In the order added.
  virtual std::vector<StoredAttachment> attachments(const UUID& threadID) = 0;
  virtual void deleteAttachments(const std::vector<UUID>& ids) = 0;

  // Archiving and compaction.
  // Archives, at `date`, the thread's live messages from `fromSeq` on.
  virtual void archiveMessages(const UUID& threadID, std::int64_t fromSeq, Date date) = 0;
  virtual void markCompacted(const std::vector<UUID>& ids, const UUID& summaryID, const UUID& threadID) = 0;
  virtual void clearCompacted(const std::vector<UUID>& ids, const UUID& threadID) = 0;
  // The seq the thread's next message would get.
  virtual std::int64_t nextSeq(const UUID& threadID) = 0;
  // The writes of one compaction in order: delete, unfold, append the
  // marker (as appendMessage), fold, then append the reply or move the
  // continued one to the end (messageNotFound when it is not live).
  virtual CompactionResult compact(const CompactionWrite& write) = 0;

  // Agent sessions and checkpoints.
  virtual void addSession(const StoredAgentSession& session) = 0;
  virtual void updateSession(const StoredAgentSession& session) = 0;
  // Oldest first.
  virtual std::vector<StoredAgentSession> sessions(const UUID& threadID) = 0;
  virtual void addCheckpoint(const StoredCheckpoint& checkpoint) = 0;
  // In ascending seq.
  virtual std::vector<StoredCheckpoint> checkpoints(const UUID& sessionID) = 0;
  virtual void deleteCheckpoints(const UUID& sessionID, const std::vector<std::int64_t>& seqs) = 0;
};

}  // namespace ChatKit
