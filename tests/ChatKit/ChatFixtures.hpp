// Shared helpers of the chat schema tests: databases built at any earlier
// migration step, row snapshots, full-text lookups and temporary folders.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <ChatKit/store/ChatMigrations.hpp>

#include "support/TempDirectory.hpp"

namespace ChatKitTests {

namespace Migrations = ChatKit::ChatMigrations;
using Rows = std::vector<std::vector<sql::Value>>;

struct TempDir {
  TestSupport::TempDirectory folder;
  std::filesystem::path path = folder.path();
};

// Adds data once a step has run, as the application of that version would have.
using Seeder = std::function<void(sql::Connection&, std::string_view appliedStep)>;

// An in-memory database that has applied the first `steps` chat migrations,
// each with the same deferred foreign-key checks as the application's, with
// `seed` called after each step.
inline sql::Database databaseAtStep(std::size_t steps, const Seeder& seed = {}) {
  auto db = sql::Database::openInMemory();
  sql::Migrator migrator;
  for (std::size_t i = 0; i < steps; ++i) {
    std::string_view id = Migrations::identifiers.at(i);
    migrator.registerMigration(std::string(id), [id](sql::Connection& c) { Migrations::applyStep(c, id); });
    migrator.migrate(db);
    if (seed) db.write([&](sql::Connection& c) { seed(c, id); });
  }
  return db;
}

// Runs the application's full chat migrator on the database.
inline void migrateFully(const sql::Database& db) {
  sql::Migrator migrator;
  Migrations::registerMigrations(migrator);
  migrator.migrate(db);
}

inline std::vector<std::string> appliedSteps(const sql::Database& db) {
  sql::Migrator migrator;
  return migrator.appliedIdentifiers(db);
}

inline std::vector<std::string> allSteps() { return {Migrations::identifiers.begin(), Migrations::identifiers.end()}; }

inline Rows rows(const sql::Database& db, std::string_view query) {
  return db.read([&](sql::Connection& c) {
    Rows out;
    for (const sql::Row& row : c.fetchAll(query)) out.push_back(row.values());
    return out;
  });
}

// Each row as its values joined by " | " (NULL as "NULL", numbers in %g form),
// so that expectations read like the rows.
inline std::vector<std::string> describe(const Rows& table) {
  std::vector<std::string> out;
  for (const auto& row : table) {
    std::string line;
    for (const sql::Value& v : row) {
      if (!line.empty()) line += " | ";
      if (std::holds_alternative<std::nullptr_t>(v)) {
        line += "NULL";
      } else if (auto* i = std::get_if<std::int64_t>(&v)) {
        line += std::to_string(*i);
      } else if (auto* d = std::get_if<double>(&v)) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%g", *d);
        line += buffer;
      } else if (auto* text = std::get_if<std::string>(&v)) {
        line += *text;
      } else {
        line += "<blob>";
      }
    }
    out.push_back(line);
  }
  return out;
}

inline std::vector<std::string> describe(const sql::Database& db, std::string_view query) {
  return describe(rows(db, query));
}

inline std::int64_t count(const sql::Database& db, std::string_view table) {
  return db.read([&](sql::Connection& c) {
    return c.fetchValue<std::int64_t>("SELECT count(*) FROM " + sql::quoteIdentifier(table));
  });
}

inline void exec(const sql::Database& db, std::string_view script) {
  db.write([&](sql::Connection& c) { c.executeScript(script); });
}

// Ids of the messages whose indexed text matches the FTS5 query, sorted.
inline std::vector<std::string> indexedMatches(const sql::Database& db, std::string_view query) {
  return db.read([&](sql::Connection& c) {
    std::vector<std::string> ids;
    for (const sql::Row& row :
         c.fetchAll("SELECT message.id FROM message_fts JOIN message ON message.rowid = message_fts.rowid "
                    "WHERE message_fts MATCH ? ORDER BY message.id",
                    query))
      ids.push_back(row.get<std::string>(0));
    return ids;
  });
}

// True when the full-text index holds exactly the current text of every
// message that is not a tool message: with the tool messages set aside, FTS5's
// check against its content table must pass. Nothing is changed.
inline bool indexMatchesNonToolMessages(const sql::Database& db) {
  return db.writeWithoutTransaction([](sql::Connection& c) {
    c.execute("SAVEPOINT index_check");
    bool consistent = true;
    try {
      c.execute("DELETE FROM message WHERE role = 'tool'");
      c.execute("INSERT INTO message_fts (message_fts, rank) VALUES ('integrity-check', 1)");
    } catch (const sql::Error&) {
      consistent = false;
    }
    c.execute("ROLLBACK TO index_check");
    c.execute("RELEASE index_check");
    return consistent;
  });
}

}  // namespace ChatKitTests
