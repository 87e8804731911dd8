/*
 * Runs each store operation as SQL on the database behind db_, inside a read or a write block. The
 * helpers whose names end in In take the open connection and work in the caller's transaction, so
 * appending, importing, moving and compacting can combine them and still succeed or fail as one.
 * Archived messages stay in the message table and are told apart by archived_at; a query that
 * should see only live ones has to say so. Seq numbers come from nextSeqIn and count both kinds.
 */
#include <ChatKit/store/PersistentChatStore.hpp>

#include <algorithm>
#include <functional>
#include <span>

#include <sql/FTS5.hpp>
#include <sql/Record.hpp>

namespace ChatKit {
namespace {

using sql::Connection;

// Lists of ids or numbers are bound in batches, well under SQLite's limit on
// the parameters of one statement.
constexpr std::size_t batchSize = 500;

// MAX over no rows is NULL, hence the optional: an empty thread starts at 0. Archived messages
// count, so with 0 to 4 stored and 3 and 4 archived the next is 5, and no number is used twice
// between the two kinds.
std::int64_t nextSeqIn(Connection& c, const UUID& threadID) {
  auto highest =
      c.fetchValue<std::optional<std::int64_t>>("SELECT MAX(seq) FROM message WHERE thread_id = ?", threadID);
  return highest ? *highest + 1 : 0;
}

// Appends in the caller's transaction: the thread's next seq, and the
// thread's and its project's updatedAt moved to the message's time.
StoredMessage appendIn(Connection& c, const StoredMessage& message) {
  // Read first, both to report a missing thread before anything is inserted and to have the record
  // that is written back below.
  auto thread = sql::fetchRecord<ChatThread>(c, message.threadID);
  if (!thread) throw ChatStoreError::threadNotFound(message.threadID);
  StoredMessage stored = message;
  stored.seq = nextSeqIn(c, message.threadID);
  sql::insertRecord(c, stored);
  thread->updatedAt = stored.createdAt;
  sql::updateRecord(c, *thread);
  // MAX keeps the project's time from going back: a project at 100 stays there for a message of
  // time 90, while the thread does take the 90.
  if (thread->projectID)
    c.execute("UPDATE project SET updated_at = MAX(updated_at, ?) WHERE id = ?", stored.createdAt, *thread->projectID);
  return stored;
}

// Appends in the caller's transaction as appendIn does one at a time. For
// messages of one thread (an import's batch) the thread is read and written
// once and one prepared statement inserts them all, each with the next seq.
std::vector<StoredMessage> appendBatchIn(Connection& c, const std::vector<StoredMessage>& messages) {
  std::vector<StoredMessage> stored;
  stored.reserve(messages.size());
  // The code below reads the first and last message, so an empty list has to leave here.
  if (messages.empty()) return stored;
  const UUID& threadID = messages.front().threadID;
  // Messages of different threads need a seq run and a thread record each, so they take the slower
  // way.
  if (!std::all_of(messages.begin(), messages.end(), [&](const StoredMessage& m) { return m.threadID == threadID; })) {
    for (const auto& m : messages) stored.push_back(appendIn(c, m));
    return stored;
  }
  auto thread = sql::fetchRecord<ChatThread>(c, threadID);
  if (!thread) throw ChatStoreError::threadNotFound(threadID);
  // Read once and then counted up here. That is right only because the surrounding write
  // transaction keeps other writers out until the batch is done.
  std::int64_t seq = nextSeqIn(c, threadID);
  auto insert = c.prepare(sql::detail::insertSQL(StoredMessage::tableName, StoredMessage::columns));
  Date latest = messages.front().createdAt;
  for (const auto& m : messages) {
    StoredMessage copy = m;
    copy.seq = seq++;
    insert.bindAll(copy.rowValues());
    while (insert.step()) {}
    // SQLite refuses new values on a statement that has been stepped and not reset.
    insert.reset();
    latest = std::max(latest, copy.createdAt);
    stored.push_back(std::move(copy));
  }
  // Gives the same result as appending one by one. For times 10, 30, 20 the thread ends at 20, the
  // time of the last message, while the project is raised to at least 30, the latest.
  thread->updatedAt = stored.back().createdAt;
  sql::updateRecord(c, *thread);
  if (thread->projectID)
    c.execute("UPDATE project SET updated_at = MAX(updated_at, ?) WHERE id = ?", latest, *thread->projectID);
  return stored;
}

// The message itself counts towards the highest seq, so moving the last one, with seq 2, gives it
// 3. No changed row means the id is unknown, archived or in another thread.
std::int64_t moveToEndIn(Connection& c, const UUID& messageID, const UUID& threadID) {
  std::int64_t seq = nextSeqIn(c, threadID);
  auto changed = c.execute("UPDATE message SET seq = ? WHERE thread_id = ? AND id = ? AND archived_at IS NULL", seq,
                           threadID, messageID);
  if (changed == 0) throw ChatStoreError::messageNotFound(messageID);
  return seq;
}

// The form in which new threads are inserted: the private flag is cleared. Search reads only
// threads whose flag is 0.
ChatThread storedForm(const ChatThread& thread) {
  ChatThread copy = thread;
  copy.isPrivate = false;
  return copy;
}

// Looks up by id alone, so it finds archived messages as well, and the methods built on it can
// change them.
StoredMessage requireMessage(Connection& c, const UUID& id) {
  auto message = sql::fetchRecord<StoredMessage>(c, id);
  if (!message) throw ChatStoreError::messageNotFound(id);
  return std::move(*message);
}

// Runs `statement` once per id in list order; the caller's transaction makes
// the loop all or nothing.
template <class... A>
void forEachID(Connection& c, const std::vector<UUID>& ids, std::string_view statement, const A&... leading) {
  // The id is bound last, so it must be the final placeholder of the statement; the leading
  // arguments fill the ones before it in order.
  for (const UUID& id : ids) c.execute(statement, leading..., id);
}

// Cuts the values into runs of at most batchSize: 1200 values give 500, 500 and 200. An empty list
// calls run not at all, so no statement with an empty IN list is built.
template <class T>
void inBatches(const std::vector<T>& values, const std::function<void(const sql::Arguments&)>& run) {
  for (std::size_t start = 0; start < values.size(); start += batchSize) {
    std::size_t end = std::min(values.size(), start + batchSize);
    sql::Arguments batch;
    for (std::size_t i = start; i < end; ++i) batch.push_back(sql::toValue(values[i]));
    run(batch);
  }
}

// Returns fixed SQL that follows an existing WHERE condition. Only the project clause has a
// placeholder, and search adds an argument for exactly that kind; a new clause with one needs the
// same.
std::string_view scopeClause(const ThreadScope& scope) {
  switch (scope.kind()) {
    case ThreadScope::Kind::all: return "";
    case ThreadScope::Kind::chats: return "AND thread.project_id IS NULL";
    case ThreadScope::Kind::sessions: return "AND thread.project_id IS NOT NULL";
    case ThreadScope::Kind::project: return "AND thread.project_id = ?";
  }
  return "";
}

// SQLite reports a malformed pattern with its general error code, so the message text is what
// tells it apart from other failures.
bool isFTS5SyntaxError(const sql::Error& e) {
  return std::string_view(e.what()).find("fts5: syntax error") != std::string_view::npos;
}

// NULL and text that is not a UUID both give nothing, so callers cannot tell them apart.
std::optional<UUID> uuidColumn(const sql::Row& row, std::size_t index) {
  auto text = row.get<std::optional<std::string>>(index);
  return text ? UUID::parse(*text) : std::nullopt;
}

}  // namespace

void PersistentChatStore::insertThread(const ChatThread& thread) {
  db_.write([&](Connection& c) { sql::insertRecord(c, storedForm(thread)); });
}

void PersistentChatStore::updateThread(const ChatThread& thread) {
  db_.write([&](Connection& c) { sql::updateRecord(c, thread); });
}

std::optional<ChatThread> PersistentChatStore::thread(const UUID& id) {
  return db_.read([&](Connection& c) { return sql::fetchRecord<ChatThread>(c, id); });
}

std::vector<ChatThread> PersistentChatStore::allThreads() {
  return db_.read([](Connection& c) { return sql::fetchRecords<ChatThread>(c, "ORDER BY updated_at DESC"); });
}

void PersistentChatStore::deleteThread(const UUID& id) {
  db_.write([&](Connection& c) { c.execute("DELETE FROM thread WHERE id = ?", id); });
}

std::vector<StoredMessage> PersistentChatStore::messages(const UUID& threadID) {
  return db_.read([&](Connection& c) {
    // The ORDER BY is needed, since SQLite promises no order without one and moved messages get
    // new numbers.
    return sql::fetchRecords<StoredMessage>(c, "WHERE thread_id = ? AND archived_at IS NULL ORDER BY seq", threadID);
  });
}

StoredMessage PersistentChatStore::appendMessage(const StoredMessage& message) {
  return db_.write([&](Connection& c) { return appendIn(c, message); });
}

std::vector<StoredMessage> PersistentChatStore::appendMessages(const std::vector<StoredMessage>& messages) {
  // The whole list is one transaction: a missing thread halfway leaves none of the messages
  // stored.
  return db_.write([&](Connection& c) { return appendBatchIn(c, messages); });
}

std::vector<ChatThread> PersistentChatStore::insertThreads(const std::vector<NewThread>& threads) {
  return db_.write([&](Connection& c) {
    std::vector<ChatThread> stored;
    for (const auto& t : threads) {
      sql::insertRecord(c, storedForm(t.thread));
      appendBatchIn(c, t.messages);
      // Read back because the stored row differs from the one given: the private flag is cleared,
      // and appending messages has moved updatedAt.
      stored.push_back(sql::fetchRecord<ChatThread>(c, t.thread.id).value_or(t.thread));
    }
    return stored;
  });
}

void PersistentChatStore::finishMessage(const UUID& id, const std::string& content,
                                        const std::optional<TurnStats>& stats) {
  db_.write([&](Connection& c) {
    // Reading and writing back happen in one transaction, so no other write can slip in between
    // and be overwritten by the full record.
    StoredMessage m = requireMessage(c, id);
    m.content = content;
    if (stats) {
      if (stats->tokensIn) m.tokensIn = stats->tokensIn;
      if (stats->tokensOut) m.tokensOut = stats->tokensOut;
      if (stats->tokPerS) m.tokPerS = stats->tokPerS;
      if (stats->reasoning) m.reasoning = stats->reasoning;
      if (stats->reasoningMs) m.reasoningMs = stats->reasoningMs;
      if (stats->firstTokenMs) m.firstTokenMs = stats->firstTokenMs;
    }
    sql::updateRecord(c, m);
  });
}

void PersistentChatStore::setParts(const std::optional<std::string>& partsJSON, const UUID& messageID) {
  // A single UPDATE without a check: an unknown id changes no row and raises nothing. An empty
  // optional clears the column.
  db_.write([&](Connection& c) { c.execute("UPDATE message SET parts_json = ? WHERE id = ?", partsJSON, messageID); });
}

void PersistentChatStore::setRunSummary(const std::optional<RunSummary>& summary, const UUID& messageID) {
  db_.write([&](Connection& c) {
    StoredMessage m = requireMessage(c, messageID);
    m.runSummary = summary;
    sql::updateRecord(c, m);
  });
}

void PersistentChatStore::updateMessage(const StoredMessage& message) {
  db_.write([&](Connection& c) {
    // The stored seq and thread win over the caller's, so an outdated copy cannot move the message
    // to another place or thread.
    StoredMessage stored = requireMessage(c, message.id);
    StoredMessage m = message;
    m.seq = stored.seq;
    m.threadID = stored.threadID;
    sql::updateRecord(c, m);
  });
}

void PersistentChatStore::deleteMessages(const UUID& threadID, std::int64_t fromSeq) {
  db_.write([&](Connection& c) {
    // Archived messages in the range stay and still count for the next seq. With 0 to 2 live, 3
    // archived and fromSeq 1, only 1 and 2 go, and the next number is 4.
    c.execute("DELETE FROM message WHERE thread_id = ? AND seq >= ? AND archived_at IS NULL", threadID, fromSeq);
  });
}

void PersistentChatStore::deleteMessages(const std::vector<UUID>& ids, const UUID& threadID) {
  // Saves opening a write transaction that would do nothing.
  if (ids.empty()) return;
  db_.write([&](Connection& c) {
    forEachID(c, ids, "DELETE FROM message WHERE thread_id = ? AND id = ? AND archived_at IS NULL", threadID);
  });
}

std::int64_t PersistentChatStore::moveMessageToEnd(const UUID& messageID, const UUID& threadID) {
  return db_.write([&](Connection& c) { return moveToEndIn(c, messageID, threadID); });
}

std::vector<SearchHit> PersistentChatStore::search(std::string_view query, const ThreadScope& scope,
                                                   std::int64_t limit) {
  // Only letters, digits and non-ASCII characters survive into the pattern,
  // lower-cased, each as a prefix term: no quote, operator, column filter or
  // bracket of the user's text reaches the query parser.
  auto pattern = sql::fts5PrefixPattern(query);
  // A query without any searchable term, such as punctuation alone, finds nothing and does not
  // reach the database.
  if (!pattern) return {};
  // The six columns are read by position below, so both places must change together. The snippet
  // is cut from the index's first column to at most 12 tokens, with matches in square brackets.
  std::string statement =
      "SELECT message.thread_id, message.id, thread.title, snippet(message_fts, 0, '[', ']', '…', 12) AS snippet, "
      "thread.project_id, thread.archived\n"
      "FROM message_fts\n"
      "JOIN message ON message.rowid = message_fts.rowid\n"
      "JOIN thread ON thread.id = message.thread_id\n"
      "WHERE message_fts MATCH ? AND thread.is_private = 0 AND message.archived_at IS NULL ";
  statement += scopeClause(scope);
  // Ascending rank puts the best match first in FTS5, so the limit keeps the most relevant hits.
  statement += "\nORDER BY rank\nLIMIT ?";
  // Arguments follow the placeholders in the text: the pattern, then the project id if the scope
  // has one, then the limit.
  sql::Arguments args{*pattern};
  if (scope.kind() == ThreadScope::Kind::project) args.push_back(sql::toValue(*scope.projectID()));
  // SQLite takes a negative LIMIT to mean no limit at all; raised to 0, it gives no rows.
  args.push_back(std::max<std::int64_t>(limit, 0));

  try {
    return db_.read([&](Connection& c) {
      std::vector<SearchHit> hits;
      for (const sql::Row& row : c.fetchAll(statement, args)) {
        auto threadID = uuidColumn(row, 0);
        auto messageID = uuidColumn(row, 1);
        // A hit whose ids cannot be read could not be opened, so it is left out. An unreadable
        // project id only leaves that field empty.
        if (!threadID || !messageID) continue;
        hits.push_back(SearchHit{*threadID, *messageID, row.get<std::string>(2),
                                 row.get<std::optional<std::string>>(3).value_or(""), uuidColumn(row, 4),
                                 row.get<bool>(5)});
      }
      return hits;
    });
  } catch (const sql::Error& e) {
    // A pattern the parser rejects counts as no match; other database errors go on to the caller.
    if (isFTS5SyntaxError(e)) return {};
    throw;
  }
}

void PersistentChatStore::deleteAll() {
  db_.write([](Connection& c) {
    c.execute("DELETE FROM thread");
    c.execute("DELETE FROM project");
    // Has FTS5 build the index afresh from what is left in its content, so words of deleted
    // messages do not linger there.
    c.execute("INSERT INTO message_fts(message_fts) VALUES ('rebuild')");
  });
  // VACUUM cannot run inside a transaction, hence the separate call after the write has finished.
  // It rewrites the database file without the pages freed by the deletions.
  db_.writeWithoutTransaction([](Connection& c) { c.execute("VACUUM"); });
}

void PersistentChatStore::startSession(const ChatThread& thread, const StoredAgentSession& session) {
  db_.write([&](Connection& c) {
    // The thread row goes in before the session that belongs to it, and a failure of either leaves
    // neither.
    sql::insertRecord(c, storedForm(thread));
    sql::insertRecord(c, session);
  });
}

void PersistentChatStore::insertProject(const StoredProject& project) {
  db_.write([&](Connection& c) { sql::insertRecord(c, project); });
}

void PersistentChatStore::updateProject(const StoredProject& project) {
  db_.write([&](Connection& c) { sql::updateRecord(c, project); });
}

std::optional<StoredProject> PersistentChatStore::project(const UUID& id) {
  return db_.read([&](Connection& c) { return sql::fetchRecord<StoredProject>(c, id); });
}

std::optional<StoredProject> PersistentChatStore::project(const std::string& rootPath) {
  // The return type is spelled out because the two returns have different types, from which a
  // lambda cannot deduce one.
  return db_.read([&](Connection& c) -> std::optional<StoredProject> {
    auto rows = sql::fetchRows<StoredProject>(c, "WHERE root_path = ? LIMIT 1", rootPath);
    if (rows.empty()) return std::nullopt;
    return StoredProject::fromRow(rows.front());
  });
}

std::vector<StoredProject> PersistentChatStore::allProjects() {
  return db_.read([](Connection& c) { return sql::fetchRecords<StoredProject>(c, "ORDER BY updated_at DESC"); });
}

void PersistentChatStore::deleteProject(const UUID& id) {
  db_.write([&](Connection& c) {
    // Threads are found by their project id and go before the project row, in one transaction, so
    // a failure does not leave the project half deleted.
    c.execute("DELETE FROM thread WHERE project_id = ?", id);
    c.execute("DELETE FROM project WHERE id = ?", id);
  });
}

void PersistentChatStore::addAttachment(const StoredAttachment& attachment) {
  db_.write([&](Connection& c) { sql::insertRecord(c, attachment); });
}

std::vector<StoredAttachment> PersistentChatStore::attachments(const UUID& threadID) {
  // No order is asked for, so callers must not rely on one.
  return db_.read(
      [&](Connection& c) { return sql::fetchRecords<StoredAttachment>(c, "WHERE thread_id = ?", threadID); });
}

void PersistentChatStore::deleteAttachments(const std::vector<UUID>& ids) {
  db_.write([&](Connection& c) {
    // All batches share one transaction, so a long list is still deleted whole or not at all.
    inBatches(ids, [&](const sql::Arguments& batch) {
      c.execute("DELETE FROM attachment WHERE id IN (" + sql::placeholders(batch.size()) + ")", batch);
    });
  });
}

void PersistentChatStore::archiveMessages(const UUID& threadID, std::int64_t fromSeq, Date date) {
  db_.write([&](Connection& c) {
    // The last condition keeps the date of messages archived earlier; only those still live are
    // stamped.
    c.execute("UPDATE message SET archived_at = ? WHERE thread_id = ? AND seq >= ? AND archived_at IS NULL", date,
              threadID, fromSeq);
  });
}

void PersistentChatStore::markCompacted(const std::vector<UUID>& ids, const UUID& summaryID, const UUID& threadID) {
  if (ids.empty()) return;
  db_.write([&](Connection& c) {
    // The arguments are the summary's id as text, the thread and then each message id. Archived
    // messages are not excluded, so they can be marked too.
    forEachID(c, ids, "UPDATE message SET compacted_into = ? WHERE thread_id = ? AND id = ?", summaryID.uuidString(),
              threadID);
  });
}

void PersistentChatStore::clearCompacted(const std::vector<UUID>& ids, const UUID& threadID) {
  if (ids.empty()) return;
  db_.write([&](Connection& c) {
    forEachID(c, ids, "UPDATE message SET compacted_into = NULL WHERE thread_id = ? AND id = ?", threadID);
  });
}

std::int64_t PersistentChatStore::nextSeq(const UUID& threadID) {
  // The number is not reserved. An append works it out again in its own transaction, so the two
  // may differ.
  return db_.read([&](Connection& c) { return nextSeqIn(c, threadID); });
}

void PersistentChatStore::addSession(const StoredAgentSession& session) {
  db_.write([&](Connection& c) { sql::insertRecord(c, session); });
}

void PersistentChatStore::updateSession(const StoredAgentSession& session) {
  db_.write([&](Connection& c) { sql::updateRecord(c, session); });
}

std::vector<StoredAgentSession> PersistentChatStore::sessions(const UUID& threadID) {
  return db_.read([&](Connection& c) {
    return sql::fetchRecords<StoredAgentSession>(c, "WHERE thread_id = ? ORDER BY created_at", threadID);
  });
}

void PersistentChatStore::addCheckpoint(const StoredCheckpoint& checkpoint) {
  db_.write([&](Connection& c) { sql::insertRecord(c, checkpoint); });
}

std::vector<StoredCheckpoint> PersistentChatStore::checkpoints(const UUID& sessionID) {
  return db_.read([&](Connection& c) {
    return sql::fetchRecords<StoredCheckpoint>(c, "WHERE session_id = ? ORDER BY seq", sessionID);
  });
}

void PersistentChatStore::deleteCheckpoints(const UUID& sessionID, const std::vector<std::int64_t>& seqs) {
  if (seqs.empty()) return;
  db_.write([&](Connection& c) {
    // The session id is bound ahead of the batch, so a full batch makes 501 parameters, matching
    // the order of the placeholders.
    inBatches(seqs, [&](const sql::Arguments& batch) {
      c.execute("DELETE FROM checkpoint WHERE session_id = ? AND seq IN (" + sql::placeholders(batch.size()) + ")",
                sessionID, batch);
    });
  });
}

// One transaction covers all steps, so an exception from any of them, such as a missing thread or
// moved message, undoes the deletions too. Appending goes by the message's own threadID, so the
// marker and the reply must carry the thread of the write to land in it.
CompactionResult PersistentChatStore::compact(const CompactionWrite& write) {
  return db_.write([&](Connection& c) {
    const UUID& thread = write.threadID;
    forEachID(c, write.deleted, "DELETE FROM message WHERE thread_id = ? AND id = ? AND archived_at IS NULL", thread);
    // Comes before the folding, so a message in both lists ends up pointing to the new marker.
    forEachID(c, write.unfolded, "UPDATE message SET compacted_into = NULL WHERE thread_id = ? AND id = ?", thread);
    // Appended after the deletions and before the folding, which needs its id. With 0 to 5 stored
    // and 5 deleted, the marker gets 5, the reply 6 and the moved message 7.
    CompactionResult result{appendIn(c, write.marker), std::nullopt, std::nullopt};
    forEachID(c, write.folded, "UPDATE message SET compacted_into = ? WHERE thread_id = ? AND id = ?",
              result.marker.id.uuidString(), thread);
    if (write.reply) result.reply = appendIn(c, *write.reply);
    // Comes last so that the moved message ends up behind both the marker and the reply. If it was
    // deleted above, no row changes and the whole compaction fails.
    if (write.moved) result.movedSeq = moveToEndIn(c, *write.moved, thread);
    return result;
  });
}

}  // namespace ChatKit
