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

}  // namespace

void registerMigrations(sql::Migrator& migrator) {
  migrator.registerMigration(std::string(identifier), [](sql::Connection& c) { c.executeScript(v1); });
}

}  // namespace DownloadKit::DownloadMigrations
