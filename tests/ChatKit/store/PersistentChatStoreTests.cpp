// What only the database store does: whole rollback of multi-statement
// operations, ranked full-text search whose query text cannot become query
// syntax, archived rows reached by id, and the emptied tables and index of
// deleteAll.
#include <ChatKit/store/PersistentChatStore.hpp>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../ChatStoreFixtures.hpp"

using namespace ChatKit;
using namespace ChatKitTests;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The tests work through store and look behind it through db, which belongs to the same backend.
// The backend must stay declared first, because members are built in declaration order and both
// references bind to parts of it.
struct PersistentStore : ::testing::Test {
  PersistentBackend backend;
  PersistentChatStore& store = backend.store;
  const sql::Database& db = backend.db;

  // Flattens the six chat tables into one list of strings, so a single comparison covers every
  // column of every row. ORDER BY id makes the result independent of storage order, and the table
  // name put before each group keeps rows of neighbouring tables apart.
  std::vector<std::string> snapshot() {
    std::vector<std::string> all;
    for (const char* table : {"thread", "message", "attachment", "agent_session", "checkpoint", "project"}) {
      auto rows = describe(db, std::string("SELECT * FROM ") + table + " ORDER BY id");
      all.push_back(std::string(table) + ":");
      all.insert(all.end(), rows.begin(), rows.end());
    }
    return all;
  }

  // Fetches the record straight from the database by id, past the store's own queries, so archived
  // rows can be inspected too.
  std::optional<StoredMessage> row(const UUID& id) {
    return db.read([&](sql::Connection& c) { return sql::fetchRecord<StoredMessage>(c, id); });
  }
};

// Each case makes one statement of a multi-statement operation fail part way
// (a trigger that refuses it, or a refused second insert); afterwards every
// chat table and the full-text index must be exactly as before.
TEST_F(PersistentStore, FailedMultiStatementOperationsRollBackWhole) {
  // Only threadA belongs to the project; the messages, compaction marks and attachments all hang
  // on threadB. Appending to threadA at time 900 therefore has a project time of 100 to move
  // forward.
  store.insertProject(makeProject(projectP, "/p", 100));
  store.insertThread(makeThread(threadA, "A", 100, projectP));
  store.insertThread(makeThread(threadB, "B"));
  auto first = store.appendMessage(makeMessage(threadB, "first"));
  auto second = store.appendMessage(makeMessage(threadB, "second"));
  // Both messages start out marked as compacted into the second one. That gives the clearing case
  // marks to remove, and the marking case, which names the first message, a value that differs
  // from the stored one.
  store.markCompacted({first.id, second.id}, second.id, threadB);
  std::vector<UUID> attachmentIDs;
  // Only the attachment with index 599 is called "last", so its trigger lets the other 599 go and
  // refuses the final id, after an earlier batch has already been deleted.
  for (int i = 0; i < 600; ++i) {
    auto a = makeAttachment(threadB, i == 599 ? "last" : "f" + std::to_string(i));
    store.addAttachment(a);
    attachmentIDs.push_back(a.id);
  }

  struct Case {
    const char* name;
    const char* trigger;  // empty: the operation fails on its own
    std::function<void()> operation;
  };
  // RAISE(ABORT) undoes only the statement that hit the trigger and leaves the surrounding
  // transaction open with its earlier changes. The tables can therefore match the snapshot only if
  // the store itself rolls back the whole operation.
  std::vector<Case> cases{
      {"append: the project's time refused after insert and thread update",
       "CREATE TRIGGER refuse BEFORE UPDATE ON project BEGIN SELECT RAISE(ABORT, 'refused'); END",
       [&] { store.appendMessage(makeMessage(threadA, "never", 900)); }},
      {"delete by ids: the second delete refused",
       "CREATE TRIGGER refuse BEFORE DELETE ON message WHEN old.content = 'second' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END",
       [&] {
         store.deleteMessages(std::vector<UUID>{first.id, second.id}, threadB);
       }},
      {"mark compacted: the second update refused",
       "CREATE TRIGGER refuse BEFORE UPDATE OF compacted_into ON message WHEN old.content = 'second' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END",
       [&] {
         store.markCompacted({first.id, second.id}, first.id, threadB);
       }},
      {"clear compacted: the second update refused",
       "CREATE TRIGGER refuse BEFORE UPDATE OF compacted_into ON message WHEN old.content = 'second' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END",
       [&] {
         store.clearCompacted({first.id, second.id}, threadB);
       }},
      {"start session: the session refused after the thread", "",
       [&] { store.startSession(makeThread(UUID::random()), makeSession(threadA, 1, "bogus")); }},
      {"delete project: the project refused after its threads",
       "CREATE TRIGGER refuse BEFORE DELETE ON project BEGIN SELECT RAISE(ABORT, 'refused'); END",
       [&] { store.deleteProject(projectP); }},
      {"delete all: the projects refused after the threads",
       "CREATE TRIGGER refuse BEFORE DELETE ON project BEGIN SELECT RAISE(ABORT, 'refused'); END",
       [&] { store.deleteAll(); }},
      {"delete attachments: the second batch refused",
       "CREATE TRIGGER refuse BEFORE DELETE ON attachment WHEN old.filename = 'last' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END",
       [&] { store.deleteAttachments(attachmentIDs); }},
  };
  // The cases share one database and build on the same starting rows, so each relies on the ones
  // before it having left nothing behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.trigger != '\0') exec(db, c.trigger);
    auto before = snapshot();
    EXPECT_THROW(c.operation(), sql::Error);
    // These checks are EXPECT rather than ASSERT so that a failing case still reaches the DROP
    // TRIGGER below.
    EXPECT_EQ(snapshot(), before);
    EXPECT_TRUE(indexMatchesNonToolMessages(db));
    // Every trigger has the same name, so the next CREATE TRIGGER would fail if this one stayed;
    // it would also go on refusing statements in later cases.
    if (*c.trigger != '\0') exec(db, "DROP TRIGGER refuse");
  }
  // With nothing in the way the same calls succeed.
  store.deleteAttachments(attachmentIDs);
  EXPECT_THAT(store.attachments(threadB), IsEmpty());
}

TEST_F(PersistentStore, ArchivedMessagesAreChangedByID) {
  store.insertThread(makeThread(threadA));
  auto m = store.appendMessage(makeMessage(threadA, "old words"));
  // The half second shows that the archive time is stored with its fraction.
  store.archiveMessages(threadA, 0, at(300.5));
  EXPECT_EQ(row(m.id)->archivedAt, at(300.5));

  TurnStats stats;
  stats.tokensOut = 5;
  store.finishMessage(m.id, "new words", stats);
  store.setParts("[]", m.id);
  // The target is the id of a thread that was never inserted, so the mark is kept as plain text
  // and need not point to an existing message.
  store.markCompacted({m.id}, threadB, threadA);
  auto changed = row(m.id).value();
  EXPECT_EQ(changed.content, "new words");
  EXPECT_EQ(changed.tokensOut, 5);
  EXPECT_EQ(changed.partsJSON, "[]");
  EXPECT_EQ(changed.compactedInto, threadB.uuidString());
  EXPECT_EQ(changed.archivedAt, at(300.5));
  // The index follows the content, yet archived rows stay out of search.
  EXPECT_THAT(indexedMatches(db, "new"), ElementsAre(m.id.uuidString()));
  // The raw index query above finds the word and this one does not, so archived rows are filtered
  // out while searching and not removed from the index.
  EXPECT_THAT(store.search("new", ThreadScope::all(), 10), IsEmpty());
}

TEST_F(PersistentStore, SearchRanksBestMatchFirstAndMarksTheTerms) {
  store.insertThread(makeThread(threadA, "Fruit"));
  // The weaker match is added first, so results in insertion order would fail the check below.
  auto diluted = store.appendMessage(
      makeMessage(threadA, "an apple among a great many other words about trees, gardens, weather and the seasons"));
  auto dense = store.appendMessage(makeMessage(threadA, "apple apple apple"));
  auto hits = store.search("Apple", ThreadScope::all(), 10);
  // An ASSERT, because the lines below index into hits and would read past its end if a result
  // were missing.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].messageID, dense.id);
  EXPECT_EQ(hits[1].messageID, diluted.id);
  EXPECT_EQ(hits[0].threadTitle, "Fruit");
  EXPECT_EQ(hits[0].snippet, "[apple] [apple] [apple]");
  // The snippet stops after twelve words, from "an" to "weather", and the ellipsis stands for the
  // remaining "and the seasons".
  EXPECT_EQ(hits[1].snippet, "an [apple] among a great many other words about trees, gardens, weather…");
}

// Whatever the user types is reduced to lower-case prefix terms, so quotes,
// operators, column filters and statement text are only ever searched for.
TEST_F(PersistentStore, QueryTextCannotBecomeQuerySyntax) {
  store.insertThread(makeThread(threadA));
  auto m = store.appendMessage(makeMessage(threadA, "hello there, école"));
  struct Case {
    const char* query;
    bool hits;
  };
  // A message must contain every term. "hello OR zzz" asks for hello, or and zzz and finds
  // nothing, while a working OR would have matched on hello alone. "hello -there" matches because
  // both words occur, and a lone quote or star leaves no term at all, which gives no hits.
  std::vector<Case> cases{
      {"hello OR zzz", false},       // OR is a word to find, not an operator
      {"hello NOT there", false},    // likewise NOT
      {"NEAR(hello there)", false},  // and NEAR
      {"content:hello", false},      // no column filter
      {"\"hello", true},             // a stray quote is a separator
      {"hello*", true},
      {"^hello", true},
      {"(hello", true},
      {"hello -there", true},
      {"HÉLLO", true},  // case and accents fold as in the index
      {"ÉCOLE", true},
      {"ecole", true},
      {"\"", false},
      {"*", false},
      {"'; DROP TABLE message; --", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<SearchHit> hits;
    // Text that reached the full-text engine as broken syntax would surface here as an exception.
    EXPECT_NO_THROW(hits = store.search(c.query, ThreadScope::all(), 10));
    EXPECT_EQ(!hits.empty(), c.hits);
  }
  // The one message is still there and unchanged, so the statement text among the queries was not
  // run.
  EXPECT_EQ(store.messages(threadA), std::vector<StoredMessage>{m});
}

TEST_F(PersistentStore, DeleteAllLeavesEmptyTablesAndIndexInACompactedFile) {
  store.insertProject(makeProject(projectP, "/p"));
  store.insertThread(makeThread(threadA, "A", 100, projectP));
  // About 400 kB of text makes the file large enough for the page counts to differ clearly.
  // Together with the rows added below, each of the six tables holds something before deleteAll.
  for (int i = 0; i < 200; ++i) store.appendMessage(makeMessage(threadA, std::string(2000, 'x') + " needle"));
  auto session = makeSession(threadA, 1);
  store.addSession(session);
  store.addCheckpoint(makeCheckpoint(session.id, 1));
  store.addAttachment(makeAttachment(threadA, "a"));
  // page_count includes free pages, so deleting rows does not by itself lower it in a database
  // without auto-vacuum.
  auto pagesBefore = db.read([](sql::Connection& c) { return c.fetchValue<std::int64_t>("PRAGMA page_count"); });

  store.deleteAll();
  for (const char* table : {"thread", "message", "attachment", "agent_session", "checkpoint", "project"})
    EXPECT_EQ(count(db, table), 0) << table;
  EXPECT_THAT(indexedMatches(db, "needle"), IsEmpty());
  EXPECT_TRUE(indexMatchesNonToolMessages(db));
  auto pagesAfter = db.read([](sql::Connection& c) { return c.fetchValue<std::int64_t>("PRAGMA page_count"); });
  // A quarter leaves room for the pages that the empty tables and indexes still need.
  EXPECT_LT(pagesAfter, pagesBefore / 4);
}

}  // namespace
