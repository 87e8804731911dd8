// Errors of the SQLite layer. Every failure is an `sql::Error` carrying SQLite's
// extended result code; the cases callers must tell apart (a constraint that
// refused a write, a row that was not there, a busy database, a column of the
// wrong type) are subclasses of their own.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace sql {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message, int code = 1);
  // SQLite's extended result code (1 is the generic SQLITE_ERROR).
  int code() const noexcept { return code_; }
  int primaryCode() const noexcept { return code_ & 0xff; }

 private:
  int code_;
};

// The database stayed locked by another connection past the busy timeout.
class BusyError : public Error {
 public:
  using Error::Error;
};

// A statement was refused by a constraint of the schema.
class ConstraintError : public Error {
 public:
  enum class Kind { primaryKey, unique, foreignKey, check, notNull, other };
  ConstraintError(const std::string& message, int code);
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// A row that had to exist did not: an update of a whole record changed no
// row, or a single-value query returned no row.
class RecordNotFound : public Error {
 public:
  RecordNotFound(std::string table, std::string key);
  const std::string& table() const noexcept { return table_; }
  const std::string& key() const noexcept { return key_; }

 private:
  std::string table_;
  std::string key_;
};

// A column held a value that cannot be read as the requested C++ type.
class DecodeError : public Error {
 public:
  explicit DecodeError(const std::string& message);
};

// Throws the error type that matches an SQLite result code.
[[noreturn]] void throwResult(int code, std::string_view message);

}  // namespace sql
