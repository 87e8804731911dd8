#include <ChatKit/store/ChatMigrations.hpp>

#include <algorithm>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ChatKit::ChatMigrations {
namespace {

constexpr std::string_view v1 = R"sql(
CREATE TABLE thread (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  model_id TEXT,
  system_prompt TEXT,
  is_private INTEGER NOT NULL DEFAULT 0,
  archived INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX thread_updated ON thread (updated_at DESC);
CREATE TABLE message (
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL REFERENCES thread (id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('system', 'user', 'assistant', 'tool')),
  content TEXT NOT NULL,
  parts_json TEXT,
  tokens_in INTEGER,
  tokens_out INTEGER,
  tok_per_s REAL,
  model_id TEXT,
  engine_id TEXT,
  engine_version TEXT,
  created_at REAL NOT NULL,
  UNIQUE (thread_id, seq)
);
CREATE VIRTUAL TABLE message_fts USING fts5 (
  content,
  content = 'message',
  content_rowid = 'rowid',
  tokenize = 'unicode61 remove_diacritics 2'
);
CREATE TRIGGER message_ai AFTER INSERT ON message BEGIN
  INSERT INTO message_fts (rowid, content) VALUES (new.rowid, new.content);
END;
CREATE TRIGGER message_ad AFTER DELETE ON message BEGIN
  INSERT INTO message_fts (message_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
END;
CREATE TRIGGER message_au AFTER UPDATE OF content ON message BEGIN
  INSERT INTO message_fts (message_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
  INSERT INTO message_fts (rowid, content) VALUES (new.rowid, new.content);
END;
CREATE TABLE attachment (
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL REFERENCES thread (id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('image', 'document')),
  filename TEXT NOT NULL,
  mime TEXT NOT NULL,
  bytes INTEGER NOT NULL,
  path TEXT NOT NULL,
  extracted_text_path TEXT
);
)sql";

// Tool results are kept out of the full-text index. The index is external
// content: an FTS5 'delete' must name exactly the text that was indexed, or
// the index is corrupted. So the update trigger also watches the role: it
// takes the old text out only when it was indexed (old role not tool) and
// puts the new text in only when it belongs there (new role not tool); a
// message whose role changes to or from tool stays correctly indexed.
constexpr std::string_view v2 = R"sql(
ALTER TABLE message ADD COLUMN tool_call_id TEXT;
ALTER TABLE message ADD COLUMN tool_name TEXT;
ALTER TABLE message ADD COLUMN archived_at REAL;
CREATE INDEX message_thread_live ON message (thread_id, seq) WHERE archived_at IS NULL;
DROP TRIGGER message_ai;
DROP TRIGGER message_ad;
DROP TRIGGER message_au;
CREATE TRIGGER message_ai AFTER INSERT ON message WHEN new.role != 'tool' BEGIN
  INSERT INTO message_fts (rowid, content) VALUES (new.rowid, new.content);
END;
CREATE TRIGGER message_ad AFTER DELETE ON message WHEN old.role != 'tool' BEGIN
  INSERT INTO message_fts (message_fts, rowid, content) VALUES ('delete', old.rowid, old.content);
END;
CREATE TRIGGER message_au AFTER UPDATE OF content, role ON message BEGIN
  INSERT INTO message_fts (message_fts, rowid, content)
    SELECT 'delete', old.rowid, old.content WHERE old.role != 'tool';
  INSERT INTO message_fts (rowid, content)
    SELECT new.rowid, new.content WHERE new.role != 'tool';
END;
INSERT INTO message_fts (message_fts, rowid, content)
  SELECT 'delete', rowid, content FROM message WHERE role = 'tool';
CREATE TABLE agent_session (
  id TEXT PRIMARY KEY,
  thread_id TEXT NOT NULL REFERENCES thread (id) ON DELETE CASCADE,
  project_root TEXT NOT NULL,
  permission_mode TEXT NOT NULL CHECK (permission_mode IN ('ask', 'auto', 'modelDecides')),
  created_at REAL NOT NULL,
  ended_at REAL
);
CREATE INDEX agent_session_thread ON agent_session (thread_id, created_at);
CREATE TABLE checkpoint (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES agent_session (id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  message_seq INTEGER NOT NULL,
  label TEXT,
  bytes INTEGER NOT NULL,
  created_at REAL NOT NULL,
  snapshot_path TEXT NOT NULL,
  UNIQUE (session_id, seq)
);
)sql";

constexpr std::string_view v3 = R"sql(
CREATE TABLE project (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  root_path TEXT NOT NULL UNIQUE,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL
);
ALTER TABLE thread ADD COLUMN project_id TEXT REFERENCES project (id) ON DELETE CASCADE;
CREATE INDEX thread_project ON thread (project_id, updated_at DESC);
)sql";

constexpr std::string_view v4 = R"sql(
CREATE INDEX attachment_thread ON attachment (thread_id);
)sql";

constexpr std::string_view v5 = R"sql(
ALTER TABLE thread ADD COLUMN reasoning_level TEXT;
ALTER TABLE thread ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;
ALTER TABLE message ADD COLUMN reasoning TEXT;
ALTER TABLE message ADD COLUMN reasoning_ms INTEGER;
ALTER TABLE agent_session ADD COLUMN todo TEXT;
)sql";

constexpr std::string_view v6 = R"sql(
ALTER TABLE project ADD COLUMN settings TEXT;
ALTER TABLE agent_session ADD COLUMN shell_mode TEXT;
)sql";

constexpr std::string_view v7 = R"sql(
ALTER TABLE message ADD COLUMN compacted_into TEXT;
)sql";

constexpr std::string_view v8 = R"sql(
ALTER TABLE thread ADD COLUMN parent_thread_id TEXT;
ALTER TABLE thread ADD COLUMN sync_message_id TEXT;
ALTER TABLE thread ADD COLUMN kind TEXT NOT NULL DEFAULT 'main';
)sql";

// SQLite cannot drop NOT NULL from root_path in place, so project is rebuilt.
// Foreign-key enforcement must be off (the migrator's deferred checks switch it
// off outside the transaction; a PRAGMA here would be ignored): with it on,
// dropping project would cascade into thread and delete every project's
// threads. thread.project_id names its parent table by name, so it refers to
// the rebuilt table after the rename, and the check before commit confirms it.
constexpr std::string_view v9 = R"sql(
CREATE TABLE project_v9 (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  root_path TEXT UNIQUE,
  created_at REAL NOT NULL,
  updated_at REAL NOT NULL,
  settings TEXT,
  allow_coding INTEGER NOT NULL DEFAULT 1,
  workspace_path TEXT
);
INSERT INTO project_v9 (id, name, root_path, created_at, updated_at, settings, allow_coding)
  SELECT id, name, root_path, created_at, updated_at, settings, 1 FROM project;
DROP TABLE project;
ALTER TABLE project_v9 RENAME TO project;
)sql";

constexpr std::string_view v10 = R"sql(
ALTER TABLE thread ADD COLUMN temperature REAL;
ALTER TABLE thread ADD COLUMN top_p REAL;
ALTER TABLE thread ADD COLUMN max_tokens INTEGER;
)sql";

constexpr std::string_view v11 = R"sql(
ALTER TABLE thread ADD COLUMN folder TEXT;
ALTER TABLE message ADD COLUMN first_token_ms INTEGER;
)sql";

constexpr std::string_view v12 = R"sql(
ALTER TABLE agent_session ADD COLUMN plan_state TEXT;
)sql";

constexpr std::string_view v13 = R"sql(
ALTER TABLE message ADD COLUMN run_summary TEXT;
)sql";

constexpr std::array<std::string_view, identifiers.size()> scripts{v1, v2, v3,  v4,  v5,  v6, v7,
                                                                   v8, v9, v10, v11, v12, v13};

// The rows of step 1 of the back-fill: one per thread with an agent session,
// showing its latest session's root (ties between sessions with the same
// latest time are settled by the grouping), the thread's last activity and
// the first time any session of any thread used that root.
constexpr std::string_view latestSessionRoots = R"sql(
SELECT s.thread_id, s.project_root, t.updated_at,
       (SELECT MIN(f.created_at) FROM agent_session f WHERE f.project_root = s.project_root) AS first_used
FROM agent_session s
JOIN thread t ON t.id = s.thread_id
WHERE s.created_at = (SELECT MAX(l.created_at) FROM agent_session l WHERE l.thread_id = s.thread_id)
GROUP BY s.thread_id
)sql";

// A random (version 4) UUID in canonical upper-case text.
std::string randomUUIDText() {
  std::random_device device;
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t word = device();
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += hex[bytes[i] >> 4];
    text += hex[bytes[i] & 0x0f];
  }
  return text;
}

}  // namespace

void registerMigrations(sql::Migrator& migrator) {
  for (std::string_view identifier : identifiers)
    migrator.registerMigration(
        std::string(identifier), [identifier](sql::Connection& c) { applyStep(c, identifier); },
        sql::Migrator::ForeignKeyChecks::deferred);
}

void applyStep(sql::Connection& c, std::string_view identifier) {
  auto at = std::find(identifiers.begin(), identifiers.end(), identifier);
  if (at == identifiers.end()) throw sql::Error("unknown chat migration \"" + std::string(identifier) + "\"");
  c.executeScript(scripts[static_cast<std::size_t>(at - identifiers.begin())]);
  if (identifier == "chat.v3") backfillProjects(c);
}

void backfillProjects(sql::Connection& c) {
  struct Project {
    std::string root;
    std::string id;
    double createdAt;
    double updatedAt;
  };
  std::vector<Project> projects;
  std::unordered_map<std::string, std::size_t> byRoot;
  std::vector<std::pair<std::string, std::size_t>> filings;  // thread id, index in projects

  for (const sql::Row& row : c.fetchAll(latestSessionRoots)) {
    auto threadID = row.get<std::string>(0);
    auto root = row.get<std::string>(1);
    auto threadUpdatedAt = row.get<double>(2);
    auto firstUsed = row.get<double>(3);
    auto [entry, isNew] = byRoot.try_emplace(root, projects.size());
    if (isNew) {
      projects.push_back(Project{root, randomUUIDText(), firstUsed, threadUpdatedAt});
    } else {
      Project& project = projects[entry->second];
      project.updatedAt = std::max(project.updatedAt, threadUpdatedAt);
    }
    filings.emplace_back(std::move(threadID), entry->second);
  }

  for (const Project& p : projects)
    c.execute("INSERT INTO project (id, name, root_path, created_at, updated_at) VALUES (?, ?, ?, ?, ?)", p.id,
              defaultProjectName(p.root), p.root, p.createdAt, p.updatedAt);
  for (const auto& [threadID, index] : filings)
    c.execute("UPDATE thread SET project_id = ? WHERE id = ?", projects[index].id, threadID);
}

std::string defaultProjectName(std::string_view rootPath) {
  std::string_view path = rootPath;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::string(last.empty() ? rootPath : last);
}

sql::Database openDatabase(const std::optional<std::filesystem::path>& file) {
  auto db = [&] {
    if (!file) return sql::Database::openInMemory();
    if (file->has_parent_path()) std::filesystem::create_directories(file->parent_path());
    return sql::Database::open(*file);
  }();
  sql::Migrator migrator;
  registerMigrations(migrator);
  migrator.migrate(db);
  return db;
}

}  // namespace ChatKit::ChatMigrations
