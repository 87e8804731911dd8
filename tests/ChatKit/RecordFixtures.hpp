// Shared helpers of the chat record tests: fixed identifiers and dates, and a
// migrated in-memory database in which records are written and read back.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <ChatKit/store/ChatMigrations.hpp>
#include <ChatKit/records/OrvaneRecord.hpp>
#include <ChatKit/records/UUID.hpp>

namespace ChatKitTests {

inline ChatKit::UUID uuid(std::string_view text) { return ChatKit::UUID::parse(text).value(); }

// A date given as seconds since 1970, exact to the nanosecond. Whole and half
// seconds also come back from a REAL column unchanged.
inline ChatKit::Date at(double seconds) {
  double whole = std::floor(seconds);
  auto ns = static_cast<std::int64_t>(whole) * 1'000'000'000 + std::llround((seconds - whole) * 1e9);
  return ChatKit::Date(std::chrono::nanoseconds(ns));
}

inline const ChatKit::UUID threadA = uuid("0A1B2C3D-4E5F-4071-8293-A4B5C6D7E8F9");
inline const ChatKit::UUID threadB = uuid("11111111-2222-4333-8444-555555555555");
inline const ChatKit::UUID projectP = uuid("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");

// A migrated chat database in memory.
struct RecordDatabase {
  sql::Database db = ChatKit::ChatMigrations::openDatabase();

  template <class R>
  void insert(const R& record) const {
    db.write([&](sql::Connection& c) { sql::insertRecord(c, record); });
  }
  template <class R>
  void update(const R& record) const {
    db.write([&](sql::Connection& c) { sql::updateRecord(c, record); });
  }
  template <class R>
  std::optional<R> fetch(const ChatKit::UUID& id) const {
    return db.read([&](sql::Connection& c) { return sql::fetchRecord<R>(c, id); });
  }
  // Writes the record and reads it back by its id.
  template <class R>
  R roundTrip(const R& record) const {
    insert(record);
    return fetch<R>(record.id).value();
  }
  // One row of a hand-written query, values bound.
  template <class... A>
  sql::Row row(std::string_view query, const A&... args) const {
    return db.read([&](sql::Connection& c) { return c.fetchOne(query, args...).value(); });
  }
  template <class... A>
  void exec(std::string_view statement, const A&... args) const {
    db.write([&](sql::Connection& c) { c.execute(statement, args...); });
  }
  // A bare thread row to hang messages, attachments and sessions on.
  void addThread(const ChatKit::UUID& id) const {
    exec("INSERT INTO thread (id, title, created_at, updated_at) VALUES (?, 'T', 1, 1)", id);
  }
  void addProject(const ChatKit::UUID& id, const std::string& root) const {
    exec("INSERT INTO project (id, name, root_path, created_at, updated_at) VALUES (?, 'p', ?, 1, 1)", id, root);
  }
};

}  // namespace ChatKitTests
