// The migrated chat schema at work: its constraints, the full-text indexing
// rules kept by the message triggers, and the cascades of deletes.
#include <ChatKit/store/ChatMigrations.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../ChatFixtures.hpp"

using namespace ChatKitTests;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Works on the migrated database with raw SQL, below any store class, so that what is checked
// comes from the tables, keys and triggers themselves. The fixture opens a database for the test,
// its helpers insert small rows through write calls, and the tests then read back either table
// rows or full-text matches. A second fixture builds on it with a filled set of related rows, so
// that its tests delete one row and list what is left. Parent rows go in before the rows that name
// them, because a foreign key without a target is refused.
struct ChatSchema : ::testing::Test {
  sql::Database db = Migrations::openDatabase();

  // The id doubles as the title, so a row needs only one name. Without a project the foreign key
  // on project_id has nothing to check, and the thread stands alone.
  void addThread(const std::string& id, std::optional<std::string> projectID = std::nullopt) {
    db.write([&](sql::Connection& c) {
      c.execute("INSERT INTO thread (id, title, created_at, updated_at, project_id) VALUES (?, ?, 1, 1, ?)", id, id,
                projectID);
    });
  }
  // The caller picks seq, which must still be free in that thread, archived messages included.
  // Nothing here touches the full-text index: a match found later proves that the insert trigger
  // did its work.
  void addMessage(const std::string& id, const std::string& threadID, int seq, const std::string& role,
                  const std::string& content) {
    db.write([&](sql::Connection& c) {
      c.execute("INSERT INTO message (id, thread_id, seq, role, content, created_at) VALUES (?, ?, ?, ?, ?, 1)", id,
                threadID, seq, role, content);
    });
  }
  // The statement must hold exactly one placeholder, which takes the id. It runs in a write call
  // of its own, so a following query sees what the triggers and cascades did.
  void run(const std::string& statement, const std::string& id) {
    db.write([&](sql::Connection& c) { c.execute(statement, id); });
  }
};

TEST_F(ChatSchema, ConstraintsRefuseBadRows) {
  // These rows are what the cases below collide with: M holds seq 0 of thread T, C holds seq 0 of
  // session S, and P holds the root path '/p'.
  exec(db, R"sql(
    INSERT INTO project (id, name, root_path, created_at, updated_at) VALUES ('P', 'p', '/p', 1, 1);
    INSERT INTO thread (id, title, created_at, updated_at) VALUES ('T', 't', 1, 1);
    INSERT INTO message (id, thread_id, seq, role, content, created_at) VALUES ('M', 'T', 0, 'user', 'x', 1);
    INSERT INTO agent_session (id, thread_id, project_root, permission_mode, created_at) VALUES ('S', 'T', '/p', 'ask', 1);
    INSERT INTO checkpoint (id, session_id, seq, message_seq, bytes, created_at, snapshot_path) VALUES ('C', 'S', 0, 0, 1, 1, 's');
  )sql");
  using Kind = sql::ConstraintError::Kind;
  // A statement here breaks a single rule, so the error kind tells which one fired. 'robot' comes
  // with the free seq 1 and can fail only on the role, while the next case has a valid role and
  // fails on seq 0, taken by M. As a refused row is not stored, ids such as 'M2' can be used again
  // in later cases.
  const std::vector<std::pair<const char*, Kind>> cases{
      {"INSERT INTO message (id, thread_id, seq, role, content, created_at) VALUES ('M2', 'T', 1, 'robot', 'x', 1)",
       Kind::check},
      {"INSERT INTO message (id, thread_id, seq, role, content, created_at) VALUES ('M2', 'T', 0, 'user', 'x', 1)",
       Kind::unique},
      {"INSERT INTO message (id, thread_id, seq, role, content, created_at) VALUES ('M2', 'nope', 0, 'user', 'x', 1)",
       Kind::foreignKey},
      {"INSERT INTO message (id, thread_id, seq, role, created_at) VALUES ('M2', 'T', 1, 'user', 1)", Kind::notNull},
      {"INSERT INTO attachment (id, thread_id, kind, filename, mime, bytes, path) VALUES ('A', 'T', 'video', 'f', 'm', "
       "1, 'p')",
       Kind::check},
      {"INSERT INTO agent_session (id, thread_id, project_root, permission_mode, created_at) VALUES ('S2', 'T', '/p', "
       "'yolo', 1)",
       Kind::check},
      {"INSERT INTO checkpoint (id, session_id, seq, message_seq, bytes, created_at, snapshot_path) VALUES ('C2', 'S', "
       "0, 0, 1, 1, 's')",
       Kind::unique},
      {"INSERT INTO checkpoint (id, session_id, seq, message_seq, bytes, created_at, snapshot_path) VALUES ('C2', "
       "'nope', 0, 0, 1, 1, 's')",
       Kind::foreignKey},
      {"INSERT INTO project (id, name, root_path, created_at, updated_at) VALUES ('P2', 'q', '/p', 1, 1)",
       Kind::unique},
      {"INSERT INTO thread (id, title, created_at, updated_at, project_id) VALUES ('T2', 't', 1, 1, 'nope')",
       Kind::foreignKey},
      {"INSERT INTO thread (id, created_at, updated_at) VALUES ('T2', 1, 1)", Kind::notNull},
  };
  for (const auto& [statement, kind] : cases) {
    try {
      exec(db, statement);
      // Reached only if the insert was accepted. It records a failure without leaving the loop, so
      // the remaining cases still run.
      ADD_FAILURE() << "accepted: " << statement;
    } catch (const sql::ConstraintError& e) {
      EXPECT_EQ(e.kind(), kind) << statement << ": " << e.what();
    }
  }
  // A seq is unique within its thread only, and an archived message keeps its seq.
  exec(db, "INSERT INTO thread (id, title, created_at, updated_at) VALUES ('T3', 't', 1, 1)");
  // Seq 0 is already taken in T, yet T3 may use it. The row also shows that the role 'tool' passes
  // the check that refused 'robot'.
  exec(db,
       "INSERT INTO message (id, thread_id, seq, role, content, created_at) VALUES ('M3', 'T3', 0, 'tool', 'x', 1)");
  // Archiving only sets a column and the row stays, so M still occupies seq 0 of T and M4 must be
  // refused.
  exec(db, "UPDATE message SET archived_at = 5 WHERE id = 'M'");
  EXPECT_THROW(
      exec(db,
           "INSERT INTO message (id, thread_id, seq, role, content, created_at) VALUES ('M4', 'T', 0, 'user', 'x', 1)"),
      sql::ConstraintError);
}

TEST_F(ChatSchema, FullTextIndexFollowsEveryMessageButToolResults) {
  addThread("T");
  addMessage("U", "T", 0, "user", "apple pie");
  addMessage("A", "T", 1, "assistant", "Crème Brûlée");
  addMessage("S", "T", 2, "system", "sysword");
  addMessage("X", "T", 3, "tool", "toolword");

  EXPECT_THAT(indexedMatches(db, "apple"), ElementsAre("U"));
  EXPECT_THAT(indexedMatches(db, "creme"), ElementsAre("A"));  // diacritics and case fold
  EXPECT_THAT(indexedMatches(db, "BRULEE"), ElementsAre("A"));
  EXPECT_THAT(indexedMatches(db, "sysword"), ElementsAre("S"));
  EXPECT_THAT(indexedMatches(db, "toolword"), IsEmpty());

  // An update must not bring a tool result into the index either. The query asks for the new word
  // and the old one, so either of them slipping in would show.
  run("UPDATE message SET content = 'toolword newtool' WHERE id = ?", "X");
  EXPECT_THAT(indexedMatches(db, "newtool OR toolword"), IsEmpty());

  // Both sides of the update count: a trigger that only added the new text would leave U to be
  // found by 'apple' as well.
  run("UPDATE message SET content = 'cherry tart' WHERE id = ?", "U");
  EXPECT_THAT(indexedMatches(db, "apple"), IsEmpty());
  EXPECT_THAT(indexedMatches(db, "cherry"), ElementsAre("U"));

  // Archiving leaves a message in the index; searches filter on archived_at.
  run("UPDATE message SET archived_at = 9 WHERE id = ?", "A");
  EXPECT_THAT(indexedMatches(db, "creme"), ElementsAre("A"));

  run("DELETE FROM message WHERE id = ?", "U");
  EXPECT_THAT(indexedMatches(db, "cherry"), IsEmpty());
  // X was not in the index, so its delete must leave the index as it is.
  run("DELETE FROM message WHERE id = ?", "X");
  EXPECT_TRUE(indexMatchesNonToolMessages(db));
}

// A whole-message update may change the role: the index must still hold
// exactly the messages that are not tool results, so that the delete trigger
// never sends the index a text it does not hold.
TEST_F(ChatSchema, RoleChangesKeepTheIndexExact) {
  addThread("T");
  addMessage("U", "T", 0, "user", "userword");
  addMessage("X", "T", 1, "tool", "toolword");
  addMessage("R", "T", 2, "assistant", "roleword");

  // U leaves the index, X enters it and R leaves it. The first two updates name the content column
  // although its text stays the same; the third does not, so a trigger bound to content alone
  // would miss it.
  db.write([](sql::Connection& c) {
    c.execute("UPDATE message SET role = ?, content = content WHERE id = ?", "tool", "U");
    c.execute("UPDATE message SET role = ?, content = content WHERE id = ?", "user", "X");
    c.execute("UPDATE message SET role = ? WHERE id = ?", "tool", "R");  // the role alone
  });
  EXPECT_THAT(indexedMatches(db, "userword OR roleword"), IsEmpty());
  EXPECT_THAT(indexedMatches(db, "toolword"), ElementsAre("X"));
  EXPECT_TRUE(indexMatchesNonToolMessages(db));

  // X is indexed since it became a user message, so deleting it now has to take its text out. R
  // then goes the other way, from tool back to assistant, and must be found again.
  run("DELETE FROM message WHERE id = ?", "X");
  EXPECT_THAT(indexedMatches(db, "toolword"), IsEmpty());
  run("UPDATE message SET role = 'assistant' WHERE id = ?", "R");
  EXPECT_THAT(indexedMatches(db, "roleword"), ElementsAre("R"));
  EXPECT_TRUE(indexMatchesNonToolMessages(db));
}

// Project P holds threads A and B. Thread C belongs to no project but names A as its parent and A1
// as its sync message, so it shows whether a delete reaches further than the foreign keys go.
struct ChatCascade : ChatSchema {
  void SetUp() override {
    exec(db, R"sql(
      INSERT INTO project (id, name, root_path, created_at, updated_at) VALUES ('P', 'app', '/x/app', 1, 1);
      INSERT INTO thread (id, title, created_at, updated_at, project_id) VALUES ('A', 'a', 1, 1, 'P'), ('B', 'b', 1, 1, 'P');
      INSERT INTO thread (id, title, created_at, updated_at, parent_thread_id, sync_message_id)
        VALUES ('C', 'c', 1, 1, 'A', 'A1');
      INSERT INTO message (id, thread_id, seq, role, content, created_at, compacted_into) VALUES
        ('A1', 'A', 0, 'user', 'apple', 1, NULL),
        ('A2', 'A', 1, 'tool', 'applet', 1, NULL),
        ('B1', 'B', 0, 'user', 'banana', 1, NULL),
        ('C1', 'C', 0, 'user', 'cherry', 1, 'A1');
      INSERT INTO attachment (id, thread_id, kind, filename, mime, bytes, path) VALUES
        ('FA', 'A', 'image', 'a.png', 'image/png', 1, 'A/a.png'), ('FC', 'C', 'document', 'c.txt', 'text/plain', 1, 'C/c.txt');
      INSERT INTO agent_session (id, thread_id, project_root, permission_mode, created_at) VALUES
        ('SA', 'A', '/x/app', 'ask', 1), ('SC', 'C', '/x/other', 'auto', 1);
      INSERT INTO checkpoint (id, session_id, seq, message_seq, bytes, created_at, snapshot_path) VALUES
        ('KA0', 'SA', 0, 0, 1, 1, 'SA/0'), ('KA1', 'SA', 1, 1, 1, 1, 'SA/1'), ('KC0', 'SC', 0, 0, 1, 1, 'SC/0');
    )sql");
  }
  // A table name cannot be a bound parameter, so it is quoted as an identifier and put into the
  // text. Sorting by id gives ElementsAre a fixed order to compare with.
  std::vector<std::string> ids(const char* table) {
    std::vector<std::string> out;
    for (const auto& row : rows(db, "SELECT id FROM " + sql::quoteIdentifier(table) + " ORDER BY id"))
      out.push_back(std::get<std::string>(row.at(0)));
    return out;
  }
};

// The delete runs down two levels, from A to session SA to checkpoints KA0 and KA1, and through
// the message triggers into the index. B stays although it shares the project.
TEST_F(ChatCascade, DeletingAThreadRemovesEverythingBelowItAndNothingElse) {
  run("DELETE FROM thread WHERE id = ?", "A");

  EXPECT_THAT(ids("thread"), ElementsAre("B", "C"));
  EXPECT_THAT(ids("message"), ElementsAre("B1", "C1"));
  EXPECT_THAT(ids("attachment"), ElementsAre("FC"));
  EXPECT_THAT(ids("agent_session"), ElementsAre("SC"));
  EXPECT_THAT(ids("checkpoint"), ElementsAre("KC0"));
  // The prefix query covers 'apple' of A1 and 'applet' of A2, so neither may be left behind.
  EXPECT_THAT(indexedMatches(db, "apple*"), IsEmpty());
  EXPECT_THAT(indexedMatches(db, "cherry"), ElementsAre("C1"));
  // References without a foreign key are left as they were.
  EXPECT_THAT(describe(db, "SELECT parent_thread_id, sync_message_id FROM thread WHERE id = 'C'"),
              ElementsAre("A | A1"));
  EXPECT_THAT(describe(db, "SELECT compacted_into FROM message WHERE id = 'C1'"), ElementsAre("A1"));
  EXPECT_THAT(ids("project"), ElementsAre("P"));
  EXPECT_TRUE(indexMatchesNonToolMessages(db));
}

// The same chain starting one level higher: P takes A and B, and A takes its session and
// checkpoints. C has no project_id and keeps everything it holds.
TEST_F(ChatCascade, DeletingAProjectRemovesItsThreadsAndEverythingBelowThem) {
  run("DELETE FROM project WHERE id = ?", "P");

  EXPECT_THAT(ids("thread"), ElementsAre("C"));
  EXPECT_THAT(ids("message"), ElementsAre("C1"));
  EXPECT_THAT(ids("attachment"), ElementsAre("FC"));
  EXPECT_THAT(ids("agent_session"), ElementsAre("SC"));
  EXPECT_THAT(ids("checkpoint"), ElementsAre("KC0"));
  EXPECT_THAT(indexedMatches(db, "apple* OR banana"), IsEmpty());
  EXPECT_TRUE(indexMatchesNonToolMessages(db));
}

// Deletes run downwards only: SA takes KA0 and KA1 with it, while its thread A stays.
TEST_F(ChatCascade, DeletingASessionRemovesItsCheckpoints) {
  run("DELETE FROM agent_session WHERE id = ?", "SA");
  EXPECT_THAT(ids("checkpoint"), ElementsAre("KC0"));
  EXPECT_THAT(ids("thread"), ElementsAre("A", "B", "C"));
}

}  // namespace
