// Schema migrations: named steps applied once in the life of a database, in
// the order they were registered, each in its own transaction, with the
// identifiers applied recorded in the table "schema_migrations".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sql/Database.hpp>

namespace sql {

class Migrator {
 public:
  // How a step meets foreign keys. `deferred` switches enforcement off while
  // the step runs (so a table can be rebuilt without cascading deletes), then
  // checks the whole database before commit: any violation fails the step.
  enum class ForeignKeyChecks { deferred, immediate };

  using Body = std::function<void(Connection&)>;

  static constexpr std::string_view tableName = "schema_migrations";

  // Throws Error for an identifier registered twice.
  void registerMigration(std::string identifier, Body body, ForeignKeyChecks checks = ForeignKeyChecks::deferred);

  // Applies every registered step not yet recorded, in registration order. A
  // failing step is rolled back, no later step runs, and its error propagates.
  void migrate(const Database& db) const;

  // Identifiers recorded in the database, in the order they were applied.
  std::vector<std::string> appliedIdentifiers(const Database& db) const;
  const std::vector<std::string>& identifiers() const noexcept { return identifiers_; }

 private:
  struct Step {
    std::string identifier;
    Body body;
    ForeignKeyChecks checks;
  };
  static void apply(Connection& c, const Step& step);

  std::vector<Step> steps_;
  std::vector<std::string> identifiers_;
};

}  // namespace sql
