/*
 * Maps rows of the download table to jobs and back, and keeps one undecodable row from blocking
 * the rest. The lookups go through readable(), which collects the rows that fail and hands them to
 * setAside() once its read is over. update() fetches its row itself inside a write and so sets
 * nothing aside, while writeProgress() and requeueInterrupted() change columns in SQL without
 * decoding a job.
 */
#include <DownloadKit/DownloadStore.hpp>

#include <sql/Record.hpp>

#include <DownloadKit/DownloadFailure.hpp>

namespace DownloadKit {

DownloadStore::DownloadStore(sql::Database db, Now now) : db_(std::move(db)), now_(std::move(now)) {}

template <class... A>
std::vector<DownloadJob> DownloadStore::readable(std::string_view clause, const A&... args) const {
  std::vector<Unreadable> unreadable;
  auto jobs = db_.read([&](sql::Connection& c) {
    // The row's own number beside its columns, to move it by should it not decode.
    std::vector<std::string_view> columns{"rowid"};
    columns.insert(columns.end(), DownloadJob::columns.begin(), DownloadJob::columns.end());
    std::string text = sql::detail::selectSQL(DownloadJob::tableName, columns);
    // The clause becomes part of the SQL text, so callers pass fixed text and bind their values
    // through args.
    if (!clause.empty()) text += " " + std::string(clause);
    std::vector<DownloadJob> out;
    for (const sql::Row& row : c.fetchAll(text, args...)) {
      try {
        out.push_back(DownloadJob::fromRow(row));
      } catch (const sql::Error& e) {
        // The id column may itself be the damaged one; when it holds no text, an empty id is
        // reported and the rowid still finds the row.
        const auto* id = std::get_if<std::string>(&row.value("id"));
        unreadable.push_back({row.get<std::int64_t>("rowid"), id ? *id : std::string(), e.what()});
      }
    }
    return out;
  });
  // Moving rows needs a write, so it waits until the read block has returned.
  if (!unreadable.empty()) setAside(unreadable);
  return jobs;
}

void DownloadStore::setAside(const std::vector<Unreadable>& rows) const {
  std::vector<const Unreadable*> moved;
  for (const auto& row : rows) {
    try {
      // Each row gets its own write, holding both the copy and the delete, so a row that cannot be
      // moved does not stop the others.
      db_.write([&](sql::Connection& c) {
        c.execute(
            "INSERT INTO download_set_aside (id, local_model_id, url, dest_path, expected_bytes, received_bytes, "
            "sha256, state, error, resume_data, created_at, updated_at, request_json, current_file, reason, "
            "set_aside_at) SELECT id, local_model_id, url, dest_path, expected_bytes, received_bytes, sha256, state, "
            "error, resume_data, created_at, updated_at, request_json, current_file, ?, ? FROM download "
            "WHERE rowid = ?",
            row.reason, now_(), row.rowID);
        c.execute("DELETE FROM download WHERE rowid = ?", row.rowID);
      });
      moved.push_back(&row);
    } catch (const std::exception&) {
      // Left in place; the next read tries again.
    }
  }
  // Listeners hear only of rows whose move succeeded, and only after the last write here has
  // ended.
  if (setAside_)
    for (const auto* row : moved) setAside_(row->id, row->reason);
}

void DownloadStore::insert(const DownloadJob& job) const {
  db_.write([&](sql::Connection& c) { sql::insertRecord(c, job); });
}

std::optional<DownloadJob> DownloadStore::job(const std::string& id) const {
  auto found = readable("WHERE id = ?", id);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<DownloadJob> DownloadStore::jobs(DownloadState state) const {
  return readable("WHERE state = ? ORDER BY created_at, rowid", std::string(rawValue(state)));
}

std::vector<DownloadJob> DownloadStore::all() const { return readable("ORDER BY created_at, rowid"); }

DownloadJob DownloadStore::update(const std::string& id, const std::function<void(DownloadJob&)>& change) const {
  return db_.write([&](sql::Connection& c) {
    auto stored = sql::fetchRecord<DownloadJob>(c, id);
    if (!stored) throw DownloadFailure::jobGone();
    // If the callback throws, updateRecord is not reached and the row keeps its old values. The
    // time is stamped afterwards, so a value the callback gives updatedAt is overwritten.
    change(*stored);
    stored->updatedAt = now_();
    sql::updateRecord(c, *stored);
    return *stored;
  });
}

void DownloadStore::writeProgress(const std::string& id, std::uint64_t receivedBytes) const {
  try {
    db_.write([&](sql::Connection& c) {
      // An id without a row matches nothing, which is not an error here, unlike in update().
      c.execute("UPDATE download SET received_bytes = ?, updated_at = ? WHERE id = ?", receivedBytes, now_(), id);
    });
  } catch (const std::exception&) {
    // A lost progress write is made good by the next one or the final update.
  }
}

void DownloadStore::remove(const std::string& id) const {
  db_.write([&](sql::Connection& c) { c.execute("DELETE FROM download WHERE id = ?", id); });
}

std::optional<DownloadJob> DownloadStore::unfinishedJob(const std::string& localModelID) const {
  // Failed and paused jobs count as unfinished too; rowid settles the order when created_at is
  // equal.
  auto rows = readable("WHERE local_model_id = ? AND state != 'done' ORDER BY created_at, rowid", localModelID);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

void DownloadStore::requeueInterrupted() const {
  db_.write([](sql::Connection& c) {
    // The states alone cannot tell a leftover row from one whose job is still at work, so this
    // must run before jobs are started.
    c.execute("UPDATE download SET state = 'queued' WHERE state IN ('running','verifying')");
  });
}

}  // namespace DownloadKit
