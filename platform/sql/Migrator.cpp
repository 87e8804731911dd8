/*
 * Brings a database up to date by running the steps whose identifiers are not yet in
 * schema_migrations. migrate creates that table, reads the recorded identifiers once and passes
 * each absent step to apply, all on one connection. apply runs the step, any foreign-key check and
 * the recording in one transaction, so a step's changes and its record are kept or dropped
 * together.
 */
#include <sql/Migrator.hpp>

#include <algorithm>
#include <set>

namespace sql {
namespace {

void createTable(Connection& c) {
  c.execute("CREATE TABLE IF NOT EXISTS schema_migrations (identifier TEXT NOT NULL PRIMARY KEY)");
}

void rollbackMigrationQuietly(Connection& c) noexcept {
  // A failed BEGIN, or an error on which SQLite rolled back by itself, leaves no transaction to
  // end.
  if (!c.inTransaction()) return;
  try {
    c.execute("ROLLBACK");
  } catch (...) {}
}

// Fails with a foreign-key ConstraintError naming the first violations found.
void checkForeignKeys(Connection& c) {
  // Each row holds the child table, its rowid, the parent table and the constraint's index. The
  // rowid is NULL for a WITHOUT ROWID table, hence the "?" below.
  auto violations = c.fetchAll("PRAGMA foreign_key_check");
  if (violations.empty()) return;
  std::string message = "FOREIGN KEY constraint failed: ";
  std::size_t shown = std::min<std::size_t>(violations.size(), 3);
  for (std::size_t i = 0; i < shown; ++i) {
    const Row& v = violations[i];
    if (i > 0) message += ", ";
    message += "row " + (v.value(1).index() == 1 ? std::to_string(v.get<std::int64_t>(1)) : "?") + " of " +
               v.get<std::string>(0) + " refers to a missing row of " + v.get<std::string>(2);
  }
  if (violations.size() > shown) message += " (" + std::to_string(violations.size()) + " in all)";
  throw ConstraintError(message, 787 /* SQLITE_CONSTRAINT_FOREIGNKEY */);
}

}  // namespace

void Migrator::registerMigration(std::string identifier, Body body, ForeignKeyChecks checks) {
  if (std::find(identifiers_.begin(), identifiers_.end(), identifier) != identifiers_.end())
    throw Error("migration \"" + identifier + "\" is registered twice");
  identifiers_.push_back(identifier);
  steps_.push_back(Step{std::move(identifier), std::move(body), checks});
}

void Migrator::apply(Connection& c, const Step& step) {
  bool deferred = step.checks == ForeignKeyChecks::deferred;
  // SQLite ignores this switch inside a transaction, so it is thrown outside.
  if (deferred) c.execute("PRAGMA foreign_keys = OFF");
  try {
    // Takes the write lock at once, so a busy database fails before the body has run.
    c.execute("BEGIN IMMEDIATE");
    step.body(c);
    if (deferred) checkForeignKeys(c);
    c.execute("INSERT INTO schema_migrations (identifier) VALUES (?)", step.identifier);
    c.execute("COMMIT");
  } catch (...) {
    rollbackMigrationQuietly(c);
    // The rollback has to come first, since the switch has no effect while a transaction is open.
    if (deferred) {
      try {
        c.execute("PRAGMA foreign_keys = ON");
      } catch (...) {}
    }
    throw;
  }
  if (deferred) c.execute("PRAGMA foreign_keys = ON");
}

void Migrator::migrate(const Database& db) const {
  // Each step opens its own transaction and may switch foreign_keys, so none may be open around
  // the loop.
  db.writeWithoutTransaction([&](Connection& c) {
    createTable(c);
    std::set<std::string> applied;
    for (const Row& row : c.fetchAll("SELECT identifier FROM schema_migrations"))
      applied.insert(row.get<std::string>(0));
    for (const Step& step : steps_)
      if (!applied.contains(step.identifier)) apply(c, step);
  });
}

std::vector<std::string> Migrator::appliedIdentifiers(const Database& db) const {
  return db.read([](Connection& c) {
    std::vector<std::string> out;
    // A database that was never migrated has no such table, and selecting from it would throw.
    if (c.fetchValue<std::int64_t>("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                                   Migrator::tableName) == 0)
      return out;
    for (const Row& row : c.fetchAll("SELECT identifier FROM schema_migrations ORDER BY rowid"))
      out.push_back(row.get<std::string>(0));
    return out;
  });
}

}  // namespace sql
