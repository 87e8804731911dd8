#include <ChatKit/store/ChatMigrations.hpp>

#include <fstream>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../ChatFixtures.hpp"

using namespace ChatKitTests;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

namespace {

// These ids are repeated as literals in the SQL of seedHistory(), so a change here has to be made
// there as well.
const std::string T1 = "0000000A-0000-4000-8000-000000000001";
const std::string T2 = "0000000A-0000-4000-8000-000000000002";
const std::string T3 = "0000000A-0000-4000-8000-000000000003";
const std::string T4 = "0000000A-0000-4000-8000-000000000004";
const std::string M2 = "0000000B-0000-4000-8000-000000000002";
const std::string M3 = "0000000B-0000-4000-8000-000000000003";

// A small history as successive versions of the application would have
// written it: chats and messages (a tool result among them) and an
// attachment at "chat.v1", a coding session with a checkpoint at "chat.v2",
// project settings at "chat.v6" and a side chat at "chat.v8".
void seedHistory(sql::Connection& c, std::string_view step) {
  if (step == "chat.v1") {
    // Fractional times show whether they survive as real numbers. The third message has the role
    // 'tool' and a word found nowhere else, so a search can tell whether it is in the full-text
    // index.
    c.executeScript(R"sql(
      INSERT INTO thread (id, title, created_at, updated_at, model_id) VALUES
        ('0000000A-0000-4000-8000-000000000001', 'Coding', 100.5, 150.25, 'tiny-model'),
        ('0000000A-0000-4000-8000-000000000002', 'Recipes', 200, 250, NULL),
        ('0000000A-0000-4000-8000-000000000003', 'Empty', 300, 300, NULL);
      INSERT INTO message (id, thread_id, seq, role, content, created_at) VALUES
        ('0000000B-0000-4000-8000-000000000001', '0000000A-0000-4000-8000-000000000001', 0, 'user', 'alpha request', 101),
        ('0000000B-0000-4000-8000-000000000002', '0000000A-0000-4000-8000-000000000001', 1, 'assistant', 'bravo answer', 102),
        ('0000000B-0000-4000-8000-000000000003', '0000000A-0000-4000-8000-000000000001', 2, 'tool', 'toolsecret output', 103),
        ('0000000B-0000-4000-8000-000000000004', '0000000A-0000-4000-8000-000000000002', 0, 'user', 'charlie question', 201);
      INSERT INTO attachment (id, thread_id, kind, filename, mime, bytes, path) VALUES
        ('0000000C-0000-4000-8000-000000000001', '0000000A-0000-4000-8000-000000000002', 'image', 'cake.png', 'image/png', 42, 'T2/cake.png');
    )sql");
  } else if (step == "chat.v2") {
    // The session's folder is what the third step's back-fill turns into a project named "app" for
    // the chat 'Coding'.
    c.executeScript(R"sql(
      INSERT INTO agent_session (id, thread_id, project_root, permission_mode, created_at) VALUES
        ('0000000D-0000-4000-8000-000000000001', '0000000A-0000-4000-8000-000000000001', '/work/app', 'ask', 120);
      INSERT INTO checkpoint (id, session_id, seq, message_seq, bytes, created_at, snapshot_path) VALUES
        ('0000000E-0000-4000-8000-000000000001', '0000000D-0000-4000-8000-000000000001', 0, 1, 10, 121, 'S1/0');
    )sql");
  } else if (step == "chat.v6") {
    // The project row was not seeded: the back-fill made it from the session at "chat.v2". It is
    // the sole project here, so the update needs no condition.
    c.execute("UPDATE project SET settings = ?", R"({"safeRules":[],"webSearchEnabled":true})");
  } else if (step == "chat.v8") {
    // The side chat points to the chat 'Coding' and its assistant message. It raises the number of
    // threads from three to four.
    c.execute(
        "INSERT INTO thread (id, title, created_at, updated_at, parent_thread_id, sync_message_id, kind) "
        "VALUES (?, 'Side', 400, 400, ?, ?, 'side')",
        T4, T1, M2);
  }
}

// What an upgrade must keep, for the tables that exist at `steps`.
std::vector<std::vector<std::string>> keptData(const sql::Database& db, std::size_t steps) {
  // Columns are named one by one, because with "SELECT *" a column added by a later step would
  // look like changed data. Call it with the same number before and after an upgrade.
  std::vector<std::vector<std::string>> out{
      describe(db, "SELECT id, title, created_at, updated_at, model_id FROM thread ORDER BY id"),
      describe(db, "SELECT id, thread_id, seq, role, content, created_at FROM message ORDER BY id"),
      describe(db, "SELECT id, thread_id, kind, filename, mime, bytes, path FROM attachment ORDER BY id"),
  };
  // Sessions and checkpoints exist from the second step on; asking for them earlier would fail
  // with an SQL error.
  if (steps >= 2) {
    out.push_back(describe(db, "SELECT id, thread_id, project_root, permission_mode, created_at FROM agent_session"));
    out.push_back(describe(db, "SELECT id, session_id, seq, message_seq, bytes, snapshot_path FROM checkpoint"));
  }
  // Projects and the threads' project_id arrive with the third step, so the filing of chats can be
  // compared from there on.
  if (steps >= 3) {
    out.push_back(describe(db, "SELECT id, name, root_path, created_at, updated_at FROM project ORDER BY id"));
    out.push_back(describe(db, "SELECT id, project_id FROM thread ORDER BY id"));
  }
  if (steps >= 6) out.push_back(describe(db, "SELECT id, settings FROM project ORDER BY id"));
  if (steps >= 8)
    out.push_back(describe(db, "SELECT id, parent_thread_id, sync_message_id, kind FROM thread ORDER BY id"));
  return out;
}

TEST(ChatMigrations, FreshDatabaseGetsEveryStepInOrderAndAReopenAppliesNothing) {
  TempDir dir;
  auto file = dir.path / "orvane.sqlite";
  {
    // The inner scope closes this database before the same file is opened again, so the second
    // open reads what was stored.
    auto db = Migrations::openDatabase(file);
    EXPECT_EQ(appliedSteps(db), allSteps());
    // The steps create tables but put no rows of their own into a fresh database.
    for (const char* table : {"thread", "message", "attachment", "agent_session", "checkpoint", "project"})
      EXPECT_EQ(count(db, table), 0) << table;
    // Marks the file, so the later check shows that the reopened database is the same one and was
    // not created anew.
    exec(db, "INSERT INTO thread (id, title, created_at, updated_at) VALUES ('X', 'kept', 1, 2)");
  }
  // Running any step a second time would fail ("table thread already exists").
  auto db = Migrations::openDatabase(file);
  EXPECT_EQ(appliedSteps(db), allSteps());
  EXPECT_THAT(describe(db, "SELECT id, title FROM thread"), ElementsAre("X | kept"));
}

// Final form of every chat table, column by column, whichever way it was reached.
const std::vector<std::pair<std::string, std::vector<std::string>>> finalColumns{
    {"thread",
     {"id TEXT PRIMARY KEY", "title TEXT NOT NULL", "created_at REAL NOT NULL", "updated_at REAL NOT NULL",
      "model_id TEXT", "system_prompt TEXT", "is_private INTEGER NOT NULL DEFAULT 0",
      "archived INTEGER NOT NULL DEFAULT 0", "project_id TEXT", "reasoning_level TEXT",
      "pinned INTEGER NOT NULL DEFAULT 0", "parent_thread_id TEXT", "sync_message_id TEXT",
      "kind TEXT NOT NULL DEFAULT 'main'", "temperature REAL", "top_p REAL", "max_tokens INTEGER", "folder TEXT"}},
    {"message",
     {"id TEXT PRIMARY KEY",      "thread_id TEXT NOT NULL", "seq INTEGER NOT NULL", "role TEXT NOT NULL",
      "content TEXT NOT NULL",    "parts_json TEXT",         "tokens_in INTEGER",    "tokens_out INTEGER",
      "tok_per_s REAL",           "model_id TEXT",           "engine_id TEXT",       "engine_version TEXT",
      "created_at REAL NOT NULL", "tool_call_id TEXT",       "tool_name TEXT",       "archived_at REAL",
      "reasoning TEXT",           "reasoning_ms INTEGER",    "compacted_into TEXT",  "first_token_ms INTEGER",
      "run_summary TEXT"}},
    {"attachment",
     {"id TEXT PRIMARY KEY", "thread_id TEXT NOT NULL", "kind TEXT NOT NULL", "filename TEXT NOT NULL",
      "mime TEXT NOT NULL", "bytes INTEGER NOT NULL", "path TEXT NOT NULL", "extracted_text_path TEXT"}},
    {"agent_session",
     {"id TEXT PRIMARY KEY", "thread_id TEXT NOT NULL", "project_root TEXT NOT NULL", "permission_mode TEXT NOT NULL",
      "created_at REAL NOT NULL", "ended_at REAL", "todo TEXT", "shell_mode TEXT", "plan_state TEXT"}},
    {"checkpoint",
     {"id TEXT PRIMARY KEY", "session_id TEXT NOT NULL", "seq INTEGER NOT NULL", "message_seq INTEGER NOT NULL",
      "label TEXT", "bytes INTEGER NOT NULL", "created_at REAL NOT NULL", "snapshot_path TEXT NOT NULL"}},
    {"project",
     {"id TEXT PRIMARY KEY", "name TEXT NOT NULL", "root_path TEXT", "created_at REAL NOT NULL",
      "updated_at REAL NOT NULL", "settings TEXT", "allow_coding INTEGER NOT NULL DEFAULT 1", "workspace_path TEXT"}},
};

// A link missing here must be missing in the schema too: parent_thread_id and sync_message_id are
// plain columns without a foreign key, and adding one would fail the comparison.
const std::vector<std::pair<std::string, std::vector<std::string>>> finalForeignKeys{
    {"thread", {"project_id -> project(id) ON DELETE CASCADE"}},
    {"message", {"thread_id -> thread(id) ON DELETE CASCADE"}},
    {"attachment", {"thread_id -> thread(id) ON DELETE CASCADE"}},
    {"agent_session", {"thread_id -> thread(id) ON DELETE CASCADE"}},
    {"checkpoint", {"session_id -> agent_session(id) ON DELETE CASCADE"}},
    {"project", {}},
};

// Indexes other than the primary keys': named ones, and the unnamed ones
// behind UNIQUE constraints, with "WHERE" marking a partial index.
const std::vector<std::pair<std::string, std::set<std::string>>> finalIndexes{
    {"thread", {"thread_updated (updated_at DESC)", "thread_project (project_id, updated_at DESC)"}},
    {"message", {"UNIQUE (thread_id, seq)", "message_thread_live (thread_id, seq) WHERE"}},
    {"attachment", {"attachment_thread (thread_id)"}},
    {"agent_session", {"agent_session_thread (thread_id, created_at)"}},
    {"checkpoint", {"UNIQUE (session_id, seq)"}},
    {"project", {"UNIQUE (root_path)"}},
};

// Columns are kept in a list because their order is part of the comparison. Indexes go into a set,
// so the order in which SQLite lists them does not matter.
struct SchemaShape {
  std::map<std::string, std::vector<std::string>> columns, foreignKeys;
  std::map<std::string, std::set<std::string>> indexes;
};

SchemaShape schemaShape(const sql::Database& db) {
  return db.read([](sql::Connection& c) {
    SchemaShape shape;
    for (const std::string table : {"thread", "message", "attachment", "agent_session", "checkpoint", "project"}) {
      for (const sql::Row& col :
           c.fetchAll("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", table)) {
        // Builds text such as "pinned INTEGER NOT NULL DEFAULT 0", in the word order of the
        // expected list.
        std::string text = col.get<std::string>(0) + " " + col.get<std::string>(1);
        if (col.get<bool>(2)) text += " NOT NULL";
        // SQLite returns the default as SQL text, so a string keeps its quotes, as in DEFAULT
        // 'main'.
        if (auto dflt = col.get<std::optional<std::string>>(3)) text += " DEFAULT " + *dflt;
        if (col.get<bool>(4)) text += " PRIMARY KEY";
        shape.columns[table].push_back(text);
      }
      // Looking the key up creates an empty list, so a table without foreign keys has an entry
      // too.
      shape.foreignKeys[table];
      for (const sql::Row& fk :
           c.fetchAll("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?)", table))
        shape.foreignKeys[table].push_back(fk.get<std::string>(0) + " -> " + fk.get<std::string>(1) + "(" +
                                           fk.get<std::string>(2) + ") ON DELETE " + fk.get<std::string>(3));
      for (const sql::Row& index :
           c.fetchAll("SELECT name, \"unique\", origin, partial FROM pragma_index_list(?)", table)) {
        // SQLite marks where an index comes from: "c" for CREATE INDEX, "u" for a UNIQUE
        // constraint and "pk" for a primary key. The last kind is skipped, since the column text
        // already shows the key.
        auto origin = index.get<std::string>(2);
        if (origin == "pk") continue;
        std::string columns;
        for (const sql::Row& key :
             c.fetchAll("SELECT name, \"desc\" FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno",
                        index.get<std::string>(0))) {
          if (!columns.empty()) columns += ", ";
          columns += key.get<std::string>(0) + (key.get<bool>(1) ? " DESC" : "");
        }
        // An index behind a UNIQUE constraint has a name made up by SQLite, so the word UNIQUE
        // stands in for it, as in "UNIQUE (thread_id, seq)". Other indexes show their own name.
        std::string text = (origin == "u" ? std::string("UNIQUE") : index.get<std::string>(0)) + " (" + columns + ")";
        if (index.get<bool>(3)) text += " WHERE";
        shape.indexes[table].insert(text);
      }
    }
    return shape;
  });
}

TEST(ChatMigrations, FinalSchemaHasEveryColumnKeyAndIndexInTableOrder) {
  auto db = Migrations::openDatabase();
  SchemaShape shape = schemaShape(db);
  // A table missing from the database yields an empty list here and fails the comparison under its
  // name.
  for (const auto& [table, columns] : finalColumns) EXPECT_EQ(shape.columns[table], columns) << table;
  for (const auto& [table, keys] : finalForeignKeys) EXPECT_EQ(shape.foreignKeys[table], keys) << table;
  for (const auto& [table, indexes] : finalIndexes) EXPECT_EQ(shape.indexes[table], indexes) << table;

  EXPECT_THAT(describe(db, "SELECT sql FROM sqlite_master WHERE name = 'message_thread_live'"),
              ElementsAre(::testing::HasSubstr("WHERE archived_at IS NULL")));
  // External content: the index keeps no copy of the message text.
  EXPECT_THAT(describe(db, "SELECT name FROM sqlite_master WHERE name LIKE 'message_fts_%' ORDER BY name"),
              ::testing::Not(::testing::Contains("message_fts_content")));
  // Shows that the full-text table exists at all; without it, the missing content table checked
  // above would prove nothing.
  EXPECT_THAT(describe(db, "SELECT name FROM sqlite_master WHERE name = 'message_fts_data'"),
              ElementsAre("message_fts_data"));
}

TEST(ChatMigrations, DefaultsFillColumnsLeftOutOfAnInsert) {
  auto db = Migrations::openDatabase();
  // Names just the columns that must be given, plus an explicit NULL folder for the project.
  exec(db, R"sql(
    INSERT INTO thread (id, title, created_at, updated_at) VALUES ('T', 'plain', 1, 1);
    INSERT INTO project (id, name, root_path, created_at, updated_at) VALUES ('P', 'p', NULL, 1, 1);
  )sql");
  EXPECT_THAT(describe(db, "SELECT kind, pinned, is_private, archived, project_id FROM thread"),
              ElementsAre("main | 0 | 0 | 0 | NULL"));
  EXPECT_THAT(describe(db, "SELECT allow_coding, workspace_path, settings FROM project"),
              ElementsAre("1 | NULL | NULL"));
}

// Upgrading a database that the application left at an earlier step.
struct UpgradeFromEarlierStep : ::testing::TestWithParam<std::size_t> {};

TEST_P(UpgradeFromEarlierStep, AppliesExactlyTheMissingStepsAndKeepsEveryThreadAndMessage) {
  std::size_t steps = GetParam();
  auto db = databaseAtStep(steps, seedHistory);
  auto all = allSteps();
  // A database at step n has applied the first n names of allSteps(), in that order.
  std::vector<std::string> before(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(steps));
  ASSERT_EQ(appliedSteps(db), before);
  // Taken before the upgrade, as the data that must read the same afterwards.
  auto kept = keptData(db, steps);

  migrateFully(db);

  EXPECT_EQ(appliedSteps(db), allSteps());
  EXPECT_EQ(keptData(db, steps), kept);
  // The side chat is seeded at step 8, so a database that starts earlier never gets it and stays
  // at three chats.
  EXPECT_EQ(count(db, "thread"), steps >= 8 ? 4 : 3);
  EXPECT_EQ(count(db, "message"), 4);
  // Columns added after the database's step take their defaults.
  EXPECT_THAT(describe(db, "SELECT DISTINCT pinned FROM thread"), ElementsAre("0"));
  // The side chat has a parent and is left out, which leaves the three chats of the first step in
  // either case.
  EXPECT_THAT(describe(db, "SELECT kind FROM thread WHERE parent_thread_id IS NULL"),
              ElementsAre("main", "main", "main"));
  using Lines = std::vector<std::string>;
  // The one project comes from the session seeded at step 2. Starting from step 1 there is no
  // session, hence no project.
  EXPECT_EQ(describe(db, "SELECT DISTINCT allow_coding, workspace_path FROM project"),
            steps >= 2 ? Lines{"1 | NULL"} : Lines{});
  // The coding chat is filed under the project of its session's folder,
  // whether the back-fill ran back then or during this upgrade.
  EXPECT_EQ(describe(db,
                     "SELECT thread.title, project.name, project.root_path FROM thread "
                     "JOIN project ON project.id = thread.project_id"),
            steps >= 2 ? Lines{"Coding | app | /work/app"} : Lines{});
  // The tool result is out of the full-text index, the other messages in it.
  EXPECT_THAT(indexedMatches(db, "toolsecret"), IsEmpty());
  // Each of the three words occurs in one message, so exactly three matches are expected.
  EXPECT_THAT(indexedMatches(db, "alpha OR bravo OR charlie"), ::testing::SizeIs(3));
  EXPECT_TRUE(indexMatchesNonToolMessages(db));
  // Returns a row for each reference that points to nothing, including any written while
  // enforcement was off.
  EXPECT_THAT(describe(db, "SELECT * FROM pragma_foreign_key_check"), IsEmpty());
}

// The range leaves out its upper end, so steps 1 to 12 are tested, under names from "fromV1" to
// "fromV12".
INSTANTIATE_TEST_SUITE_P(EveryEarlierStep, UpgradeFromEarlierStep, ::testing::Range<std::size_t>(1, 13),
                         [](const auto& info) { return "fromV" + std::to_string(info.param); });

TEST(ChatMigrations, SecondStepTakesToolMessagesIndexedByTheFirstOutOfTheIndex) {
  auto db = databaseAtStep(1, seedHistory);
  // The first step's triggers indexed every message, tool results included.
  ASSERT_THAT(indexedMatches(db, "toolsecret"), ElementsAre(M3));

  migrateFully(db);

  EXPECT_THAT(indexedMatches(db, "toolsecret"), IsEmpty());
  // An ordinary message of the same chat is still found, so the index was corrected and not just
  // emptied.
  EXPECT_THAT(indexedMatches(db, "bravo"), ElementsAre(M2));
  EXPECT_TRUE(indexMatchesNonToolMessages(db));
}

// 36 characters: upper-case hexadecimal digits in groups of 8, 4, 4, 4 and 12.
bool isCanonicalUUID(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The hyphens follow 8, 12, 16 and 20 digits, which puts them at positions 8, 13, 18 and 23;
    // with 32 digits that makes the 36 characters.
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char ch = text[i];
    // A hyphen position accepts nothing but a hyphen, and a hyphen anywhere else is refused.
    // Lower-case digits fail as well.
    if (hyphen ? ch != '-' : !((ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'F'))) return false;
  }
  return true;
}

// Sessions before "chat.v3" named their folder only: chats A to G, their
// sessions (folder, time) and last activity.
void seedSessions(sql::Connection& c, std::string_view step) {
  // The rows must be there after the second step creates the session table and before the third
  // step's back-fill reads it.
  if (step != "chat.v2") return;
  struct Chat {
    const char* id;
    double updatedAt;
    std::vector<std::pair<const char*, double>> sessions;
  };
  const std::vector<Chat> chats{
      {"A", 100, {{"/x/app", 10}}},
      {"B", 200, {{"/x/app", 5}, {"/x/app", 20}}},
      {"C", 50, {{"/x/app", 2}, {"/y/lib", 30}}},  // earlier /x/app still counts as its first use
      {"D", 70, {{"/x/old", 1}, {"/x/new", 40}}},  // /x/old is nobody's latest folder
      {"E", 10, {}},
      {"F", 5, {{"/", 3}}},
      {"G", 6, {{"/x/tools/", 4}}},
  };
  // Counts on across the chats, so the nine sessions get the ids S1 to S9 without a clash.
  int n = 0;
  for (const Chat& chat : chats) {
    // The chats are all created at time 0, which matches no expected project time, so a project
    // dated from a chat instead of a session would show up.
    c.execute("INSERT INTO thread (id, title, created_at, updated_at) VALUES (?, ?, 0, ?)", chat.id, chat.id,
              chat.updatedAt);
    for (const auto& [root, at] : chat.sessions)
      c.execute(
          "INSERT INTO agent_session (id, thread_id, project_root, permission_mode, created_at) "
          "VALUES (?, ?, ?, 'auto', ?)",
          "S" + std::to_string(++n), chat.id, root, at);
  }
}

TEST(ChatMigrations, BackfillFilesEachChatUnderTheFolderOfItsLatestSession) {
  auto db = databaseAtStep(2, seedSessions);
  migrateFully(db);

  // The project /x/app is created at 2, the earliest session in that folder, although that session
  // belongs to chat C, which is filed under /y/lib. It is updated at 200, the later activity of
  // its chats A and B. Chat E has no session and stays without a project.
  EXPECT_THAT(describe(db,
                       "SELECT t.id, p.name, p.root_path, p.created_at, p.updated_at FROM thread t "
                       "LEFT JOIN project p ON p.id = t.project_id ORDER BY t.id"),
              ElementsAre("A | app | /x/app | 2 | 200", "B | app | /x/app | 2 | 200", "C | lib | /y/lib | 30 | 50",
                          "D | new | /x/new | 40 | 70", "E | NULL | NULL | NULL | NULL", "F | / | / | 3 | 5",
                          "G | tools | /x/tools/ | 4 | 6"));
  // The folders /x/app, /y/lib, /x/new, / and /x/tools/ each give one project; /x/old gives none,
  // as no chat used it last.
  EXPECT_EQ(count(db, "project"), 5);
  for (const auto& id : describe(db, "SELECT id FROM project")) EXPECT_TRUE(isCanonicalUUID(id)) << id;
  EXPECT_EQ(count(db, "agent_session"), 9);
}

TEST(ChatMigrations, BackfillOfAnEmptyDatabaseMakesNoProject) {
  auto db = databaseAtStep(3);
  EXPECT_EQ(count(db, "project"), 0);
}

TEST(ChatMigrations, DefaultProjectNameIsTheLastComponentOfTheFolder) {
  // Slashes at the end are dropped before the last component is taken. A path of slashes alone has
  // no component and is kept whole, and an empty path gives an empty name.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/u/code/app", "app"},
      {"/u/code/app/", "app"},
      {"/x/tools//", "tools"},
      {"app", "app"},
      {"/", "/"},
      {"//", "//"},
      {"", ""},
      {"/u/My Project", "My Project"},
  };
  for (const auto& [root, name] : cases) EXPECT_EQ(Migrations::defaultProjectName(root), name) << root;
}

TEST(ChatMigrations, FailedBackfillRollsTheWholeStepBackAndTheNextOpenRetriesIt) {
  auto db = databaseAtStep(2, seedSessions);
  // Makes the back-fill fail when it writes a chat's project into the thread table, at a point
  // where the step already has changes to undo.
  exec(db, "CREATE TRIGGER refuse BEFORE UPDATE ON thread BEGIN SELECT RAISE(ABORT, 'refused'); END");

  EXPECT_THROW(migrateFully(db), sql::Error);
  EXPECT_EQ(appliedSteps(db), (std::vector<std::string>{"chat.v1", "chat.v2"}));
  // SQLite can roll back schema changes too, so the new table, its index and the added column must
  // all be gone, not just the step's record.
  EXPECT_THAT(describe(db, "SELECT name FROM sqlite_master WHERE name IN ('project', 'thread_project')"), IsEmpty());
  EXPECT_THAT(describe(db, "SELECT name FROM pragma_table_info('thread') WHERE name = 'project_id'"), IsEmpty());
  EXPECT_EQ(count(db, "thread"), 7);

  // With the cause removed, the same database can be upgraded: the failed step was not recorded
  // and left nothing that would collide with a second run.
  exec(db, "DROP TRIGGER refuse");
  migrateFully(db);
  EXPECT_EQ(appliedSteps(db), allSteps());
  EXPECT_EQ(count(db, "project"), 5);
}

TEST(ChatMigrations, ProjectRebuildKeepsEveryProjectAndEveryThreadUnderIt) {
  // Passes each step on to seedHistory(), so one project comes from the back-fill and the other is
  // inserted directly.
  auto db = databaseAtStep(8, [](sql::Connection& c, std::string_view step) {
    seedHistory(c, step);
    if (step != "chat.v8") return;
    // The second project gets a chat with a message and a session, so rows lost through a cascade
    // during the rebuild would show in the counts.
    c.executeScript(R"sql(
      INSERT INTO project (id, name, root_path, created_at, updated_at) VALUES ('P2', 'lib', '/work/lib', 5, 6);
      INSERT INTO thread (id, title, created_at, updated_at, project_id) VALUES ('T5', 'Lib work', 7, 8, 'P2');
      INSERT INTO message (id, thread_id, seq, role, content, created_at) VALUES ('M5', 'T5', 0, 'user', 'delta', 7);
      INSERT INTO agent_session (id, thread_id, project_root, permission_mode, created_at) VALUES ('S5', 'T5', '/work/lib', 'auto', 7);
    )sql");
  });
  auto projects = describe(db, "SELECT id, name, root_path, created_at, updated_at, settings FROM project ORDER BY id");
  auto filing = describe(db, "SELECT id, project_id FROM thread ORDER BY id");
  // Makes sure there really are two projects to carry over.
  ASSERT_EQ(projects.size(), 2u);
  // In SQLite, dropping a table with foreign keys enforced first deletes its rows, which would
  // cascade to chats and on to their messages. Equal counts afterwards show that this did not
  // happen.
  std::map<std::string, std::int64_t> counts;
  for (const char* table : {"thread", "message", "attachment", "agent_session", "checkpoint"})
    counts[table] = count(db, table);

  migrateFully(db);

  EXPECT_EQ(describe(db, "SELECT id, name, root_path, created_at, updated_at, settings FROM project ORDER BY id"),
            projects);
  EXPECT_THAT(describe(db, "SELECT DISTINCT allow_coding, workspace_path FROM project"), ElementsAre("1 | NULL"));
  EXPECT_EQ(describe(db, "SELECT id, project_id FROM thread ORDER BY id"), filing);
  for (const auto& [table, n] : counts) EXPECT_EQ(count(db, table), n) << table;

  // root_path may now be empty, in any number of projects, but stays unique.
  exec(db, "INSERT INTO project (id, name, created_at, updated_at) VALUES ('N1', 'n', 1, 1), ('N2', 'n', 1, 1)");
  // The folder is already that of P2, so the insert has to fail although the project's id is new.
  EXPECT_THROW(
      exec(db,
           "INSERT INTO project (id, name, root_path, created_at, updated_at) VALUES ('N3', 'n', '/work/lib', 1, 1)"),
      sql::ConstraintError);
  // The threads' reference follows the rebuilt table: deleting a project still cascades.
  exec(db, "DELETE FROM project WHERE id = 'P2'");
  // Checks two levels: the chat goes with its project, and the message with its chat.
  EXPECT_THAT(describe(db, "SELECT id FROM thread WHERE id = 'T5' UNION ALL SELECT id FROM message WHERE id = 'M5'"),
              IsEmpty());
  // Exactly one chat is gone, so those of the other project were not touched.
  EXPECT_EQ(count(db, "thread"), counts["thread"] - 1);
}

TEST(ChatMigrations, OpenInMemoryGivesAPrivateEmptyDatabaseAtTheLastStep) {
  auto first = Migrations::openDatabase();
  EXPECT_TRUE(first.isInMemory());
  EXPECT_EQ(appliedSteps(first), allSteps());
  exec(first, "INSERT INTO thread (id, title, created_at, updated_at) VALUES ('X', 'x', 1, 1)");
  // Opened while the first database is still alive and holds a row, so a memory shared between
  // them would give a count of 1.
  auto second = Migrations::openDatabase();
  EXPECT_EQ(count(second, "thread"), 0);
}

TEST(ChatMigrations, OpenAtAFileCreatesItsMissingFoldersFirst) {
  TempDir dir;
  // Two levels are missing under the temporary folder, so creating just the last one would not be
  // enough.
  auto file = dir.path / "a" / "b" / "chat.sqlite";
  auto db = Migrations::openDatabase(file);
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_EQ(appliedSteps(db), allSteps());
}

TEST(ChatMigrations, OpenFailsWithTheFileSystemErrorWhenTheFolderCannotBeMade) {
  TempDir dir;
  // A regular file stands where a folder is needed, so no folder can be created beneath it.
  auto blocker = dir.path / "blocker";
  { std::ofstream(blocker) << "a file where a folder should be"; }
  EXPECT_THROW(Migrations::openDatabase(blocker / "sub" / "chat.sqlite"), std::filesystem::filesystem_error);
  // The failed open leaves nothing behind below the file.
  EXPECT_FALSE(std::filesystem::exists(blocker / "sub"));
}

TEST(ChatMigrations, UnknownStepIsRefused) {
  // A bare database without any step, opened past Migrations, so the error comes from the step
  // name alone.
  auto db = sql::Database::openInMemory();
  EXPECT_THROW(db.write([](sql::Connection& c) { Migrations::applyStep(c, "chat.v14"); }), sql::Error);
}

}  // namespace
