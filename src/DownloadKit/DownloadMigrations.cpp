#include <DownloadKit/DownloadMigrations.hpp>

#include <string>

#include <sql/Connection.hpp>

namespace DownloadKit::DownloadMigrations {
namespace {

constexpr std::string_view v1 = R"sql(
CREATE TABLE download (
  id TEXT PRIMARY KEY,
  local_model_id TEXT NOT NULL,
  url TEXT NOT NULL,
  dest_path TEXT NOT NULL,
  expected_bytes INTEGER,
  received_bytes INTEGER NOT NULL DEFAULT 0,
  sha256 TEXT,
  state TEXT NOT NULL CHECK (state IN ('queued','running','paused','verifying','done','failed')),
  error TEXT,
  resume_data BLOB,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  request_json TEXT NOT NULL,
  current_file INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX download_state ON download(state, created_at);
)sql";

// The columns of `download` without their types and checks, so that a row
// is kept exactly as it was found, and why and when it was set aside.
constexpr std::string_view v2 = R"sql(
CREATE TABLE download_set_aside (
  id, local_model_id, url, dest_path, expected_bytes, received_bytes, sha256, state, error, resume_data,
  created_at, updated_at, request_json, current_file,
  reason TEXT NOT NULL,
  set_aside_at REAL NOT NULL
);
)sql";

}  // namespace

void registerMigrations(sql::Migrator& migrator) {
  migrator.registerMigration(std::string(identifier), [](sql::Connection& c) { c.executeScript(v1); });
  migrator.registerMigration(std::string(setAsideIdentifier), [](sql::Connection& c) { c.executeScript(v2); });
}

}  // namespace DownloadKit::DownloadMigrations
