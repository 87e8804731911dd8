/*
 * Turns SQLite result codes into exceptions: throwResult picks the class from the primary code,
 * and ConstraintError then derives its kind from the extended code through kindOf.
 */
#include <sql/Error.hpp>

#include <sqlite3.h>

namespace sql {
namespace {

ConstraintError::Kind kindOf(int code) {
  switch (code) {
    case SQLITE_CONSTRAINT_PRIMARYKEY:
    case SQLITE_CONSTRAINT_ROWID: return ConstraintError::Kind::primaryKey;
    case SQLITE_CONSTRAINT_UNIQUE: return ConstraintError::Kind::unique;
    case SQLITE_CONSTRAINT_FOREIGNKEY: return ConstraintError::Kind::foreignKey;
    case SQLITE_CONSTRAINT_CHECK: return ConstraintError::Kind::check;
    case SQLITE_CONSTRAINT_NOTNULL: return ConstraintError::Kind::notNull;
    default: return ConstraintError::Kind::other;
  }
}

}  // namespace

Error::Error(const std::string& message, int code) : std::runtime_error(message), code_(code) {}

ConstraintError::ConstraintError(const std::string& message, int code) : Error(message, code), kind_(kindOf(code)) {}

// The base is initialised before the members, so the message is built from table and key before
// they are moved from.
RecordNotFound::RecordNotFound(std::string table, std::string key)
    : Error("record not found in " + table + (key.empty() ? std::string() : " for key " + key), SQLITE_NOTFOUND),
      table_(std::move(table)),
      key_(std::move(key)) {}

DecodeError::DecodeError(const std::string& message) : Error(message, SQLITE_MISMATCH) {}

void throwResult(int code, std::string_view message) {
  std::string text(message);
  // The low byte is the primary code: 2067 (SQLITE_CONSTRAINT_UNIQUE) & 0xff is 19,
  // SQLITE_CONSTRAINT. The exceptions get the full code, without which kindOf could only answer
  // other.
  switch (code & 0xff) {
    case SQLITE_CONSTRAINT: throw ConstraintError(text, code);
    case SQLITE_BUSY:
    case SQLITE_LOCKED: throw BusyError(text, code);
    default: throw Error(text, code);
  }
}

}  // namespace sql
