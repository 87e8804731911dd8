/*
 * Runs registered migrations against temporary databases and checks which steps ran, which were
 * recorded and what a failure leaves behind. The fixture's script helper builds step bodies that
 * log their identifier in a shared list before running their SQL, so the tests can compare what
 * was attempted with what the Migrator recorded. The failure tests also check that foreign key
 * enforcement is on again afterwards. The rebuild test opens a separate database for each checking
 * mode.
 */
#include <sql/Migrator.hpp>

#include <gtest/gtest.h>

#include "TempDir.hpp"

using sql::Connection;
using sql::Database;
using sql::Migrator;

namespace {

struct SqlMigrator : ::testing::Test {
  // Must stay declared before db: db's initializer uses the folder, and reverse destruction lets
  // the database go before its folder is removed.
  TempDir dir;
  Database db = Database::open(dir.file("orvane.sqlite"));
  std::vector<std::string> ran;

  Migrator::Body script(std::string id, std::string sql) {
    // The strings are copied because the body runs later, inside migrate. It also keeps a pointer
    // to the fixture, so it must not outlive the test. Logging comes before the SQL, so a step
    // whose SQL fails still shows up in ran.
    return [this, id, sql](Connection& c) {
      ran.push_back(id);
      c.executeScript(sql);
    };
  }
  bool hasTable(const std::string& name) const {
    return db.read([&](Connection& c) {
      return c.fetchValue<int>("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", name) == 1;
    });
  }
  int foreignKeysSetting() const {
    return db.writeWithoutTransaction([](Connection& c) { return c.fetchValue<int>("PRAGMA foreign_keys"); });
  }
};

TEST_F(SqlMigrator, AppliesEachStepOnceInRegistrationOrderAndRecordsIt) {
  Migrator m;
  m.registerMigration("app.v1", script("app.v1", "CREATE TABLE a (id INTEGER PRIMARY KEY);"));
  m.registerMigration("app.v2", script("app.v2", "ALTER TABLE a ADD COLUMN name TEXT;"));
  m.registerMigration("other.v1", script("other.v1", "CREATE TABLE b (id INTEGER PRIMARY KEY);"));
  // Asking before the first migrate gives an empty list, not an error.
  EXPECT_EQ(m.appliedIdentifiers(db), std::vector<std::string>{});
  m.migrate(db);
  // The second run must find nothing to do; repeating app.v1 would fail because table a already
  // exists.
  m.migrate(db);
  EXPECT_EQ(ran, (std::vector<std::string>{"app.v1", "app.v2", "other.v1"}));
  EXPECT_EQ(m.appliedIdentifiers(db), ran);

  // A later launch with one more step, on a new handle, runs only that step.
  Database reopened = Database::open(dir.file("orvane.sqlite"));
  m.registerMigration("app.v3", script("app.v3", "ALTER TABLE a ADD COLUMN size INTEGER;"));
  // The earlier bodies log into the same list, so without clearing it the next check could not
  // tell new runs from old ones.
  ran.clear();
  m.migrate(reopened);
  EXPECT_EQ(ran, std::vector<std::string>{"app.v3"});
  EXPECT_EQ(m.appliedIdentifiers(reopened).back(), "app.v3");
}

TEST_F(SqlMigrator, AnIdentifierCannotBeRegisteredTwice) {
  Migrator m;
  m.registerMigration("x", [](Connection&) {});
  EXPECT_THROW(m.registerMigration("x", [](Connection&) {}), sql::Error);
}

TEST_F(SqlMigrator, AFailingStepIsRolledBackAndNoLaterStepRuns) {
  Migrator m;
  m.registerMigration("s1", script("s1", "CREATE TABLE a (id INTEGER PRIMARY KEY);"));
  // Captured by reference, so the same registered step fails on the first migrate and succeeds on
  // the second.
  bool failNow = true;
  m.registerMigration("s2", [&](Connection& c) {
    ran.push_back("s2");
    c.executeScript(
        "CREATE TABLE half (id INTEGER); ALTER TABLE a ADD COLUMN name TEXT;"
        "INSERT INTO a (id) VALUES (1);");
    // Row 1 was inserted just above, after both schema changes, so the rollback has a new table, a
    // new column and a row to undo.
    if (failNow) c.execute("INSERT INTO a (id) VALUES (1)");  // primary key conflict
  });
  m.registerMigration("s3", script("s3", "CREATE TABLE c (id INTEGER);"));

  EXPECT_THROW(m.migrate(db), sql::ConstraintError);
  EXPECT_EQ(ran, (std::vector<std::string>{"s1", "s2"}));
  // s1 keeps its effect and its record, since a failing step undoes only itself.
  EXPECT_EQ(m.appliedIdentifiers(db), std::vector<std::string>{"s1"});
  EXPECT_FALSE(hasTable("half"));
  // table_info gives one row per column, so 1 means that the added name column is gone and only id
  // is left.
  EXPECT_EQ(db.read([](Connection& c) { return c.fetchAll("PRAGMA table_info(a)").size(); }), 1u);
  EXPECT_EQ(foreignKeysSetting(), 1);

  failNow = false;
  ran.clear();
  m.migrate(db);
  // The retry resumes at s2. Had table half survived the failure, its CREATE TABLE would fail
  // here.
  EXPECT_EQ(ran, (std::vector<std::string>{"s2", "s3"}));
  EXPECT_EQ(m.appliedIdentifiers(db), (std::vector<std::string>{"s1", "s2", "s3"}));
}

TEST_F(SqlMigrator, AForeignKeyViolationLeftByADeferredStepFailsIt) {
  Migrator m;
  m.registerMigration("schema", script("schema", R"(
    CREATE TABLE parent (id TEXT PRIMARY KEY);
    CREATE TABLE child (id TEXT PRIMARY KEY, parent_id TEXT NOT NULL REFERENCES parent(id));
  )"));
  // No parent row has the id 'nobody', so this step leaves a child without a parent.
  m.registerMigration("orphan", script("orphan", "INSERT INTO child VALUES ('c', 'nobody');"));
  try {
    m.migrate(db);
    FAIL() << "the orphan row was accepted";
  } catch (const sql::ConstraintError& e) {
    EXPECT_EQ(e.kind(), sql::ConstraintError::Kind::foreignKey) << e.what();
  }
  // The orphan step is neither recorded nor kept: the child table from the first step exists but
  // is empty.
  EXPECT_EQ(m.appliedIdentifiers(db), std::vector<std::string>{"schema"});
  EXPECT_EQ(db.read([](Connection& c) { return c.fetchValue<int>("SELECT count(*) FROM child"); }), 0);
  EXPECT_EQ(foreignKeysSetting(), 1);
}

// Rebuilding a parent table (create, copy, drop, rename) is only safe with
// enforcement off: with it on, dropping the old table cascades into the children.
TEST_F(SqlMigrator, ADeferredStepRebuildsAParentTableWithoutCascadingDeletes) {
  // The immediate pass is the counterexample that shows the cascade is real. Each pass needs its
  // own file, or v1 and v2 would already count as applied in the second.
  for (auto checks : {Migrator::ForeignKeyChecks::deferred, Migrator::ForeignKeyChecks::immediate}) {
    TempDir here;
    Database d = Database::open(here.file("orvane.sqlite"));
    Migrator m;
    m.registerMigration("v1", [](Connection& c) {
      c.executeScript(R"(
        CREATE TABLE project (id TEXT PRIMARY KEY, root TEXT NOT NULL UNIQUE);
        CREATE TABLE thread (id TEXT PRIMARY KEY, project_id TEXT REFERENCES project(id) ON DELETE CASCADE);
        INSERT INTO project VALUES ('P', '/x');
        INSERT INTO thread VALUES ('T', 'P');
      )");
    });
    m.registerMigration(
        "v2",
        [](Connection& c) {
          c.executeScript(R"(
            PRAGMA foreign_keys = OFF;
            CREATE TABLE project_new (id TEXT PRIMARY KEY, root TEXT UNIQUE, allow INTEGER NOT NULL DEFAULT 1);
            INSERT INTO project_new (id, root) SELECT id, root FROM project;
            DROP TABLE project;
            ALTER TABLE project_new RENAME TO project;
            PRAGMA foreign_keys = ON;
          )");
        },
        checks);
    m.migrate(d);
    int threads = d.read([](Connection& c) { return c.fetchValue<int>("SELECT count(*) FROM thread"); });
    if (checks == Migrator::ForeignKeyChecks::deferred) {
      EXPECT_EQ(threads, 1);
      // The children refer to the rebuilt table and are enforced again.
      EXPECT_THROW(d.write([](Connection& c) { c.execute("INSERT INTO thread VALUES ('U', 'missing')"); }),
                   sql::ConstraintError);
      // Deleting the rebuilt parent now cascades to 'T', which shows that the reference follows
      // the renamed table.
      d.write([](Connection& c) { c.execute("DELETE FROM project"); });
      EXPECT_EQ(d.read([](Connection& c) { return c.fetchValue<int>("SELECT count(*) FROM thread"); }), 0);
    } else {
      EXPECT_EQ(threads, 0);
    }
  }
}

TEST(SqlInMemoryMigrator, MigratesAnInMemoryDatabase) {
  Database db = Database::openInMemory();
  Migrator m;
  m.registerMigration("v1", [](Connection& c) { c.execute("CREATE TABLE t (id INTEGER)"); });
  m.migrate(db);
  // Repeating v1 would throw because t exists, so this passes only if the record outlives the
  // first call.
  m.migrate(db);
  EXPECT_EQ(m.appliedIdentifiers(db), std::vector<std::string>{"v1"});
}

}  // namespace
