/*
 * Stores and reads a small struct through the record functions, using an in-memory table made anew
 * for each test. Note supplies what those templates work with: a table name, column names, a
 * conversion to values and one back from a row. The tests cover the round trip, the errors for
 * missing and duplicate keys, and rows that cannot be decoded.
 */
#include <sql/Record.hpp>

#include <gtest/gtest.h>

#include <array>

using sql::Connection;

namespace {

struct Note {
  static constexpr std::string_view tableName = "note";
  // Keep this in the same order as rowValues, whose values carry no names. fromRow looks columns
  // up by name, but its initializer follows the order of the fields.
  static constexpr std::array<std::string_view, 4> columns{"id", "body", "pinned", "edited_at"};
  std::string id;
  std::string body;
  bool pinned = false;
  std::optional<sql::Date> editedAt;

  std::vector<sql::Value> rowValues() const {
    return {sql::toValue(id), sql::toValue(body), sql::toValue(pinned), sql::toValue(editedAt)};
  }
  static Note fromRow(const sql::Row& row) {
    return Note{row.get<std::string>("id"), row.get<std::string>("body"), row.get<bool>("pinned"),
                row.get<std::optional<sql::Date>>("edited_at")};
  }
  bool operator==(const Note&) const = default;
};

struct SqlRecord : ::testing::Test {
  Connection c{":memory:"};
  void SetUp() override {
    c.execute("CREATE TABLE note (id TEXT PRIMARY KEY, body TEXT NOT NULL, pinned INTEGER NOT NULL, edited_at REAL)");
  }
};

TEST_F(SqlRecord, WholeRecordsAreInsertedReadAndUpdated) {
  Note a{"A", "first", false, std::nullopt};
  Note b{"B", "second", true, sql::Date(std::chrono::seconds(1'700'000'000))};
  sql::insertRecord(c, a);
  sql::insertRecord(c, b);
  EXPECT_EQ(sql::fetchRecord<Note>(c, "A"), a);
  EXPECT_EQ(sql::fetchRecord<Note>(c, "missing"), std::nullopt);
  // A date is stored as a plain number of seconds, here 1700000000.0.
  EXPECT_EQ(c.fetchValue<double>("SELECT edited_at FROM note WHERE id = 'B'"), 1'700'000'000.0);

  a.body = "changed";
  a.editedAt = sql::Date(std::chrono::seconds(5));
  sql::updateRecord(c, a);
  // The text is the tail of the query and the further arguments fill its placeholders. Only a is
  // unpinned at this point, so b is left out.
  EXPECT_EQ(sql::fetchRecords<Note>(c, "WHERE pinned = ? ORDER BY id", false), std::vector<Note>{a});
  EXPECT_EQ(sql::fetchRecords<Note>(c, "ORDER BY id DESC"), (std::vector<Note>{b, a}));

  // Saving updates the row with the key, or inserts one when there is none.
  Note c2{"C", "third", false, {}};
  // Changing b first makes the update visible: if saving left the existing row alone, the last
  // comparison would fail.
  b.pinned = false;
  sql::saveRecord(c, b);
  sql::saveRecord(c, c2);
  EXPECT_EQ(sql::fetchRecords<Note>(c, "ORDER BY id"), (std::vector<Note>{a, b, c2}));
}

TEST_F(SqlRecord, UpdatingAMissingRecordIsRecordNotFoundAndADuplicateInsertAKeyConflict) {
  try {
    sql::updateRecord(c, Note{"ghost", "x", false, {}});
    FAIL() << "update of a missing row succeeded";
  } catch (const sql::RecordNotFound& e) {
    EXPECT_EQ(e.table(), "note");
    EXPECT_EQ(e.key(), "ghost");
  }
  sql::insertRecord(c, Note{"A", "x", false, {}});
  try {
    sql::insertRecord(c, Note{"A", "y", false, {}});
    FAIL() << "duplicate insert succeeded";
  } catch (const sql::ConstraintError& e) {
    EXPECT_EQ(e.kind(), sql::ConstraintError::Kind::primaryKey);
  }
}

TEST_F(SqlRecord, ARowThatDoesNotDecodeCanBeSkippedRowByRow) {
  sql::insertRecord(c, Note{"A", "fine", false, {}});
  // SQLite keeps text that is not a number as text even in an INTEGER column, so the row is
  // accepted and fails only when pinned is read as a bool.
  c.execute("INSERT INTO note VALUES ('B', 'bad', 'not a number', NULL)");
  // One bad row fails the whole fetch, so the good row 'A' is not returned either.
  EXPECT_THROW(sql::fetchRecords<Note>(c, "ORDER BY id"), sql::DecodeError);
  std::vector<Note> good;
  // fetchRows leaves decoding to the loop, so the exception for 'B' costs only that row and 'A' is
  // kept.
  for (const auto& row : sql::fetchRows<Note>(c, "ORDER BY id")) {
    try {
      good.push_back(Note::fromRow(row));
    } catch (const sql::DecodeError&) {}
  }
  EXPECT_EQ(good.size(), 1u);
}

}  // namespace
