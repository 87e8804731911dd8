/*
 * Drives sql::Connection against an in-memory SQLite database: binding values and reading them
 * back by type, refusing statements that do not fit, and turning failures into their own error
 * types. Each test gets a new connection with the same two tables, so no rows carry over. Several
 * tests provoke a refusal and then count rows, or look up the table in sqlite_master, to show what
 * the failed call left behind.
 */
#include <sql/Connection.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using sql::Connection;

namespace {

struct SqlConnection : ::testing::Test {
  Connection c{":memory:"};
  void SetUp() override {
    // SQLite enforces foreign keys per connection and by default leaves them off; without this the
    // foreignKey cases would raise no error.
    c.execute("PRAGMA foreign_keys = ON");
    // In a STRICT table an ANY column stores a value without converting it, so v gives back what
    // was bound. A NULL kind passes the CHECK, which lets the tests leave it out.
    c.executeScript(R"(
      CREATE TABLE parent (id TEXT PRIMARY KEY);
      CREATE TABLE item (
        id INTEGER PRIMARY KEY,
        name TEXT NOT NULL UNIQUE,
        kind TEXT CHECK (kind IN ('a', 'b')),
        parent_id TEXT REFERENCES parent(id),
        v ANY
      ) STRICT;
    )");
  }
};

TEST_F(SqlConnection, ValuesRoundTripThroughBoundParametersAndTypedReads) {
  using namespace std::chrono;
  auto date = sql::Date(duration_cast<sql::Date::duration>(microseconds(1'700'000'000'123'456)));
  c.execute("INSERT INTO item (name, v) VALUES ('int', ?)", std::int64_t{-42});
  c.execute("INSERT INTO item (name, v) VALUES ('real', ?)", 2.5);
  // The length of 9 is needed because the constructor would otherwise stop at the zero byte and
  // keep just "zero".
  c.execute("INSERT INTO item (name, v) VALUES ('text', ?)", std::string("zero\0byte", 9));
  c.execute("INSERT INTO item (name, v) VALUES ('blob', ?)", sql::Blob{});
  c.execute("INSERT INTO item (name, v) VALUES ('empty', ?)", std::string());
  c.execute("INSERT INTO item (name, v) VALUES ('null', ?)", std::optional<int>{});
  c.execute("INSERT INTO item (name, v) VALUES ('bool', ?)", true);
  c.execute("INSERT INTO item (name, v) VALUES ('date', ?)", date);
  c.execute("INSERT INTO item (name, v) VALUES ('u64', ?)", std::uint64_t{1} << 62);

  auto v = [&](const char* name) { return c.fetchOne("SELECT v FROM item WHERE name = ?", name).value(); };
  EXPECT_EQ(v("int").get<int>(0), -42);
  EXPECT_EQ(v("real").get<double>(0), 2.5);
  EXPECT_EQ(v("int").get<double>(0), -42.0);  // integers read as numbers too
  EXPECT_EQ(v("text").get<std::string>("v"), std::string("zero\0byte", 9));
  EXPECT_EQ(v("blob").get<sql::Blob>(0), sql::Blob{});  // an empty blob is not NULL
  EXPECT_EQ(v("empty").get<std::string>(0), "");        // nor is empty text
  EXPECT_EQ(v("null").get<std::optional<std::string>>(0), std::nullopt);
  EXPECT_EQ(v("bool").get<bool>(0), true);
  EXPECT_NEAR(duration<double>(v("date").get<sql::Date>(0) - date).count(), 0.0, 1e-6);
  EXPECT_EQ(v("u64").get<std::uint64_t>(0), std::uint64_t{1} << 62);
  EXPECT_EQ(v("int").get<std::optional<std::int64_t>>(0), -42);
}

TEST_F(SqlConnection, TypedReadsRefuseValuesOfAnotherTypeNamingTheColumn) {
  // 2^40 is 1,099,511,627,776, far above the int32 maximum of 2,147,483,647, so the int32 read
  // below must throw instead of cutting bits off.
  c.execute("INSERT INTO item (name, v) VALUES ('x', ?)", std::int64_t{1} << 40);
  auto row = c.fetchOne("SELECT name, v, kind FROM item").value();
  EXPECT_THROW(row.get<std::int64_t>("name"), sql::DecodeError);
  EXPECT_THROW(row.get<std::string>("kind"), sql::DecodeError);  // NULL needs an optional
  EXPECT_THROW(row.get<std::int32_t>("v"), sql::DecodeError);    // out of range
  EXPECT_THROW(row.get<sql::Blob>("name"), sql::DecodeError);
  EXPECT_THROW(row.get<int>("missing"), sql::DecodeError);
  EXPECT_THROW(row.get<int>(7), sql::DecodeError);
  // The same read had to throw above; this one looks at the message, which must quote the column
  // name.
  try {
    row.get<std::int64_t>("name");
  } catch (const sql::DecodeError& e) {
    EXPECT_NE(std::string(e.what()).find("\"name\""), std::string::npos) << e.what();
  }
}

TEST_F(SqlConnection, UnstorableValuesAreRefusedBeforeTheStatementRuns) {
  // SQLite stores a bound NaN as NULL, so without the refusal the value would be lost silently.
  // The maximum of uint64 does not fit a signed 64-bit integer.
  EXPECT_THROW(c.execute("INSERT INTO item (name, v) VALUES ('n', ?)", std::nan("")), sql::Error);
  EXPECT_THROW(c.execute("INSERT INTO item (name, v) VALUES ('u', ?)", std::numeric_limits<std::uint64_t>::max()),
               sql::Error);
  EXPECT_EQ(c.fetchValue<std::int64_t>("SELECT count(*) FROM item"), 0);
}

TEST_F(SqlConnection, ArgumentCountMustMatchThePlaceholders) {
  // SQLite reads an unbound placeholder as NULL, so a missing argument would otherwise go in as a
  // NULL kind.
  EXPECT_THROW(c.execute("INSERT INTO item (name, kind) VALUES (?, ?)", "only one"), sql::Error);
  EXPECT_THROW(c.execute("INSERT INTO item (name) VALUES (?)", "a", "b"), sql::Error);
  // A run-time list is spread into the placeholders of an IN clause.
  c.execute("INSERT INTO item (name) VALUES ('a'), ('b'), ('c')");
  sql::Arguments names{std::string("a"), std::string("c")};
  EXPECT_EQ(c.execute("DELETE FROM item WHERE name IN (" + sql::placeholders(names.size()) + ")", names), 2);
}

TEST_F(SqlConnection, StatementTextMustHoldExactlyOneStatement) {
  // SQLite compiles just the first statement of a text and leaves the rest, so a second one has to
  // be refused rather than dropped unnoticed.
  EXPECT_THROW(c.prepare("SELECT 1; DROP TABLE item"), sql::Error);
  EXPECT_THROW(c.prepare("  -- nothing\n"), sql::Error);
  EXPECT_NO_THROW(c.prepare("SELECT 1; -- trailing comment"));
  EXPECT_EQ(c.fetchValue<int>("SELECT count(*) FROM sqlite_master WHERE name = 'item'"), 1);
}

TEST_F(SqlConnection, AnInjectionAttemptInAValueIsStoredAsText) {
  const std::string attack = "x'); DROP TABLE item; --";
  c.execute("INSERT INTO item (name) VALUES (?)", attack);
  EXPECT_EQ(c.fetchValue<std::string>("SELECT name FROM item"), attack);
  // Bound, the text is compared as a name and matches no row; pasted between quotes it would make
  // the condition true for every row.
  EXPECT_EQ(c.fetchAll("SELECT * FROM item WHERE name = ?", "' OR '1'='1").size(), 0u);
  EXPECT_EQ(c.fetchValue<int>("SELECT count(*) FROM sqlite_master WHERE name = 'item'"), 1);
}

TEST_F(SqlConnection, ConstraintViolationsAreConstraintErrorsOfTheirKind) {
  c.execute("INSERT INTO parent (id) VALUES ('P')");
  c.execute("INSERT INTO item (id, name, kind, parent_id) VALUES (1, 'taken', 'a', 'P')");
  // Each statement breaks a single constraint, so the expected kind is unambiguous; the DELETE
  // fails because item 1 still refers to 'P'.
  struct Case {
    const char* sql;
    sql::ConstraintError::Kind kind;
  } cases[] = {
      {"INSERT INTO item (id, name) VALUES (1, 'other')", sql::ConstraintError::Kind::primaryKey},
      {"INSERT INTO item (name) VALUES ('taken')", sql::ConstraintError::Kind::unique},
      {"INSERT INTO item (name, parent_id) VALUES ('n', 'missing')", sql::ConstraintError::Kind::foreignKey},
      {"INSERT INTO item (name, kind) VALUES ('n', 'z')", sql::ConstraintError::Kind::check},
      {"INSERT INTO item (name) VALUES (NULL)", sql::ConstraintError::Kind::notNull},
      {"DELETE FROM parent", sql::ConstraintError::Kind::foreignKey},
  };
  for (const auto& k : cases) {
    try {
      c.execute(k.sql);
      ADD_FAILURE() << "no error for " << k.sql;
    } catch (const sql::ConstraintError& e) {
      EXPECT_EQ(e.kind(), k.kind) << k.sql << ": " << e.what();
    }
  }
  EXPECT_EQ(c.fetchValue<int>("SELECT count(*) FROM item"), 1);
}

TEST_F(SqlConnection, ASingleValueQueryWithoutRowsIsRecordNotFound) {
  EXPECT_THROW(c.fetchValue<std::string>("SELECT name FROM item WHERE id = ?", 99), sql::RecordNotFound);
  // An aggregate always has a row; its NULL reads as an empty optional.
  EXPECT_EQ(c.fetchValue<std::optional<std::int64_t>>("SELECT MAX(id) FROM item"), std::nullopt);
}

TEST_F(SqlConnection, ScriptsRunInOrderStopAtTheFirstErrorAndTakeNoParameters) {
  // The script is not undone as a whole: 'one' stays, the missing table stops it, and 'three' is
  // never run, which leaves one row.
  EXPECT_THROW(c.executeScript("INSERT INTO item (name) VALUES ('one'); INSERT INTO nowhere VALUES (1);"
                               "INSERT INTO item (name) VALUES ('three');"),
               sql::Error);
  EXPECT_EQ(c.fetchValue<int>("SELECT count(*) FROM item"), 1);
  EXPECT_THROW(c.executeScript("INSERT INTO item (name) VALUES (?)"), sql::Error);
  EXPECT_EQ(c.fetchValue<int>("SELECT count(*) FROM item"), 1);
}

}  // namespace
